// Self-check of the stream double: health modes, the default echo, scripts and the log.
//   node double_check.mjs <test-ca-dir> <address>
import assert from 'node:assert/strict';

import { startDouble } from './check_support.mjs';

const [caDir, address] = process.argv.slice(2);
const { child, tls, control } = await startDouble(caDir, address);

try {
  const ok = JSON.parse((await tls('GET', '/health')).text);
  assert.match(ok.kes_kem_public_key, /^[0-9a-f]{3136}$/);
  const expect = { absent: (v) => !('kes_kem_public_key' in v), empty: (v) => v.kes_kem_public_key === '',
    odd: (v) => v.kes_kem_public_key.length === 3135, short: (v) => v.kes_kem_public_key.length === 3134,
    padded: (v) => v.kes_kem_public_key === `  ${ok.kes_kem_public_key.toUpperCase()}  ` };
  for (const [mode, check] of Object.entries(expect)) {
    await control('POST', '/health', JSON.stringify({ mode }));
    assert.ok(check(JSON.parse((await tls('GET', '/health')).text)), mode);
  }
  await control('POST', '/health', JSON.stringify({ mode: '500' }));
  assert.equal((await tls('GET', '/health')).status, 500);
  await control('POST', '/health', JSON.stringify({ mode: 'not-json' }));
  const notJson = (await tls('GET', '/health')).text;
  assert.throws(() => JSON.parse(notJson));

  await control('POST', '/reset');
  const frame = { type: 'intent.request', id: 'intent_1', ts: 1, intent: 'get:x', payload: { a: 1 } };
  const echo = JSON.parse((await tls('POST', '/', JSON.stringify(frame))).text);
  assert.equal(echo[0].id, 'intent_1');
  assert.equal(echo[0].authoritative, true);
  assert.deepEqual(echo[0].data.echo, { a: 1 });

  await control('POST', '/script', JSON.stringify([{ status: 503, frames: { x: 1 } }, { size: 5000 }]));
  const scripted = await tls('POST', '/', JSON.stringify(frame));
  assert.equal(scripted.status, 503);
  assert.equal(scripted.text, '{"x":1}');
  assert.equal(Buffer.byteLength((await tls('POST', '/', JSON.stringify(frame))).text), 5000);
  const log = await control('GET', '/log');
  assert.equal(log.length, 3);
  assert.equal(log[0].body, JSON.stringify(frame));
  console.log('stream double ok');
} finally {
  child.kill();
}
