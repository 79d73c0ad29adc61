// Prints the rows of a runtime database as JSON, read without the runtime: pages
// checked and decrypted by sqlcipher_reader.mjs, sealed values opened with node:crypto.
//   node sqlcipher_dump.mjs <runtime.sqlcipher> <master key hex> [table ...]
// Default tables: pending_intents, local_state, reconciliation_events. Each sealed cell
// (encrypted_payload, encrypted_value) becomes {"json": value} or {"unseal_error": text}.
// Exit status 1 with a message when a page fails its HMAC or the file cannot be read.
import fs from 'node:fs';
import { decryptDatabase, readTables, unseal } from './sqlcipher_reader.mjs';

const [file, keyHex, ...wanted] = process.argv.slice(2);
const tables = wanted.length ? wanted : ['pending_intents', 'local_state', 'reconciliation_events'];
try {
  const key = Buffer.from(keyHex ?? '', 'hex');
  const db = readTables(decryptDatabase(fs.readFileSync(file), key), tables);
  for (const rows of Object.values(db.tables)) {
    for (const row of rows) {
      for (const column of ['encrypted_payload', 'encrypted_value']) {
        if (!row[column]?.hex) continue;
        try {
          row[column] = { json: JSON.parse(unseal(key, Buffer.from(row[column].hex, 'hex')).toString('utf8')) };
        } catch (e) {
          row[column] = { unseal_error: e.message };
        }
      }
    }
  }
  process.stdout.write(`${JSON.stringify({ tables: db.tables, integrity: db.integrity })}\n`);
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
}
