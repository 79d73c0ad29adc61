#!/usr/bin/python3
"""Opens a scope dump on its own (python3-cryptography and zlib), to check the
storage format independently of the engine.

Input (stdin): {"seed": hex, "label": text, "records": {key: value}}.
Output (stdout): {"values": {key: value}, "kept": [keys], "generation": hex}.
"""
import base64
import hashlib
import json
import sys
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

V = "quorvel.storage.v2"


def hkdf(ikm, salt, info, n):
    return HKDF(algorithm=hashes.SHA512(), length=n, salt=salt, info=info).derive(ikm)


def canonical(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def sha(text):
    return hashlib.sha512(text.encode("utf-8")).hexdigest()


def main():
    dump = json.load(sys.stdin)
    records = dump["records"]
    label = dump["label"]
    scope_secret = hkdf(bytes.fromhex(dump["seed"]), b"quorvel.scope", (V + "|" + label).encode(), 32).hex()
    aes = AESGCM(hkdf(scope_secret.encode(), b"quorvel.seal", b"quorvel.seal.v1", 32))
    namespace = V + ":" + sha(V + "|" + label)

    def open_sealed(text, aad):
        raw = base64.b64decode(text, validate=True)
        return aes.decrypt(raw[:12], raw[12:], canonical([V, namespace] + aad).encode()).decode("utf-8")

    head = json.loads(open_sealed(records[namespace + ":head"], ["head"]))
    assert head["namespace"] == namespace and head["manifest"] == namespace + ":manifest:" + head["generation"]
    manifest_text = records[head["manifest"]]
    assert sha(manifest_text) == head["hash"], "manifest digest"
    manifest = json.loads(open_sealed(manifest_text, ["manifest", head["generation"]]))
    values = {}
    kept = {namespace + ":head", head["manifest"]}
    for entry in manifest["records"]:
        sealed = records[entry["slot"]]
        assert sha(sealed) == entry["hash"], "record digest"
        assert entry["slot"] == namespace + ":record:" + entry["generation"] + ":" + sha(entry["key"])
        plain = open_sealed(sealed, ["record", entry["key"], entry["generation"]])
        prefix = "quorvel.storage.payload.v1:"
        if plain.startswith(prefix):
            payload = json.loads(plain[len(prefix):])
            if payload["codec"] == "deflate":
                value = zlib.decompress(base64.b64decode(payload["data"]), -15).decode("utf-8")
            else:
                value = payload["data"]
            assert sha(value) == payload["hash"] and len(value.encode("utf-8")) == payload["size"]
        else:
            value = plain
        values[entry["key"]] = value
        kept.add(entry["slot"])
    previous = manifest.get("previous")
    if previous:
        kept.add(previous["manifest"])
        old = json.loads(open_sealed(records[previous["manifest"]], ["manifest", previous["generation"]]))
        for entry in old["records"]:
            kept.add(entry["slot"])
    json.dump({"values": values, "kept": sorted(kept), "generation": head["generation"]}, sys.stdout)


if __name__ == "__main__":
    main()
