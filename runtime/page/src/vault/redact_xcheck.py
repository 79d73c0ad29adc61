#!/usr/bin/env python3
"""The nine redaction rules written again from their description, run over the
page's fixture file: both implementations must give the expected texts."""
import json
import re
import sys
from urllib.parse import urlsplit

NAME_WORDS = [
    "proxy authorization", "authorization", "password", "passphrase", "passcode", "secrets", "secret",
    "credentials", "credential", "set cookie", "cookie", "api key", "private key", "seed", "mnemonic", "signature",
    "signed url", "access token", "refresh token", "restore token", "crypto session", "session id", "device id",
    "user id", "email", "phone", "uri", "url", "path",
]
NAMES = "|".join("[_-]?".join(w.split(" ")) for w in NAME_WORDS)

RULES = [
    (re.compile(r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$)"),
     lambda m: "[REDACTED_PRIVATE_KEY]"),
    (re.compile(r"\bBearer\s+[A-Za-z0-9._~+/=-]+", re.I), lambda m: "Bearer [REDACTED]"),
    (re.compile(r"\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}"), lambda m: "[REDACTED_JWT]"),
    (re.compile(r"(?<![A-Za-z0-9])(" + NAMES + r")[\"']?\s*[:=]\s*(?:\"[^\"]*\"|'[^']*'|[^\s,;)\]}]+)", re.I),
     lambda m: m.group(1) + "=[REDACTED]"),
]


def url(m):
    try:
        u = urlsplit(m.group(0))
        host = u.hostname or ""
        if u.port:
            host += ":" + str(u.port)
        if not host:
            return "[REDACTED_URL]"
        out = u.scheme.lower() + "://" + host
        if u.path not in ("", "/"):
            out += "/[REDACTED_PATH]"
        if u.query:
            out += "?[REDACTED_QUERY]"
        return out
    except ValueError:
        return "[REDACTED_URL]"


RULES += [
    (re.compile(r"\bhttps?://[^\s\"'<>]+", re.I), url),
    (re.compile(r"\bfile://[^\s\"'<>]*|\b[A-Za-z]:\\[^\s\"'<>]*|\\\\[^\s\"'<>]+|"
                r"(?<![A-Za-z0-9_.-])/(?:Users|home|data|storage|sdcard|var|tmp|private|mnt)(?![A-Za-z0-9_.-])[^\s\"'<>]*"),
     lambda m: "[LOCAL_PATH]"),
    (re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}"), lambda m: "[REDACTED_EMAIL]"),
    (re.compile(r"\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b", re.I), lambda m: "[ID]"),
    (re.compile(r"[A-Za-z0-9_-]{28,}"), lambda m: "[LONG_ID]"),
]


def cut(text, limit):
    if len(text) <= limit:
        return text
    return text[:limit] if limit <= 3 else text[: limit - 3] + "..."


def redact(text, limit):
    t = text[: min(8192, max(1024, 4 * limit))].replace("\0", "")
    for rx, fn in RULES:
        t = rx.sub(fn, t)
    return cut(t, limit)


def main():
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
    bad = 0
    for name, given, expected in doc["cases"]:
        got = redact(given, doc["limit"])
        if got != expected:
            bad += 1
            print(f"FAIL {name}: {got!r} != {expected!r}")
    for given, limit, expected in doc["cuts"]:
        if cut(given, limit) != expected:
            bad += 1
            print(f"FAIL cut {given!r} {limit}")
    print(f"{len(doc['cases'])} cases, {bad} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
