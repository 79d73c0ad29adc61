// Independent reader and writer of the share store file, on node:crypto only.
//   read  <kek hex> <key file> <store file>   -> {"key": hex, "snapshot": text}
//   write <key hex> <snapshot json file> <store out> <legacy out>
import { createCipheriv, createDecipheriv, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";

const MAGIC = Buffer.concat([Buffer.from("QUORVEL_SHARE_STORE_V3", "ascii"), Buffer.from([0])]);

function open(key, nonce, aad, sealed) {
  const d = createDecipheriv("aes-256-gcm", key, nonce);
  if (aad) d.setAAD(aad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

function seal(key, nonce, aad, plain) {
  const c = createCipheriv("aes-256-gcm", key, nonce);
  if (aad) c.setAAD(aad);
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "read") {
  const [kekHex, keyFile, storeFile] = args;
  const blob = readFileSync(keyFile);
  if (blob[0] !== 1) throw new Error("key file version");
  const key = open(Buffer.from(kekHex, "hex"), blob.subarray(1, 13), null, blob.subarray(13));
  if (key.length !== 32) throw new Error("key length");
  const file = readFileSync(storeFile);
  if (!file.subarray(0, 23).equals(MAGIC)) throw new Error("magic");
  const plain = open(key, file.subarray(23, 35), MAGIC, file.subarray(35));
  JSON.parse(plain.toString("utf8"));
  process.stdout.write(JSON.stringify({ key: key.toString("hex"), snapshot: plain.toString("utf8") }));
} else if (mode === "write") {
  const [keyHex, snapshotFile, storeOut, legacyOut] = args;
  const key = Buffer.from(keyHex, "hex");
  const text = readFileSync(snapshotFile);
  const nonce = randomBytes(12);
  writeFileSync(storeOut, Buffer.concat([MAGIC, nonce, seal(key, nonce, MAGIC, text)]));
  // The legacy form: each pending event sealed alone, no associated data.
  const lines = JSON.parse(text.toString("utf8")).pending_events.map((event) => {
    const n = randomBytes(12);
    const ct = seal(key, n, null, Buffer.from(JSON.stringify(event), "utf8"));
    return JSON.stringify({ version: 1, id: event.id, nonce_hex: n.toString("hex"), ciphertext_hex: ct.toString("hex") });
  });
  writeFileSync(legacyOut, lines.join("\r\n") + "\n");
} else {
  throw new Error("mode");
}
