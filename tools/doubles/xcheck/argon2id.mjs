// Argon2id against @noble/hashes: the RFC 9106 5.3 parameters with secret and
// associated data, a few small random cases, and one case at 64 MiB, t = 3, p = 4.
import { argon2id } from '../node_modules/@noble/hashes/argon2.js';
import { bytes, hex, main, rand } from './harness.mjs';

await main('Argon2id', async (tool, t) => {
  const cases = [
    { password: bytes(32, () => 1), salt: bytes(16, () => 2), secret: bytes(8, () => 3), ad: bytes(12, () => 4), t: 3, m: 32, p: 4, len: 32 },
    { password: new Uint8Array(0), salt: rand(8), secret: new Uint8Array(0), ad: new Uint8Array(0), t: 1, m: 8, p: 1, len: 4 },
  ];
  for (let i = 0; i < 6; i++) {
    cases.push({ password: rand(i * 11), salt: rand(8 + i * 5), secret: rand(i % 2 ? 16 : 0), ad: rand(i % 3 ? 7 : 0),
      t: 1 + (i % 3), m: 64 * (1 + i), p: 1 + (i % 4), len: [4, 16, 32, 64, 100, 1024][i] });
  }
  // The application's parameters, with a binary salt.
  cases.push({ password: new TextEncoder().encode('correct horse battery staple'), salt: bytes(16, (i) => 255 - i * 13),
    secret: new Uint8Array(0), ad: new Uint8Array(0), t: 3, m: 65536, p: 4, len: 32 });

  for (const c of cases) {
    const tag = `t ${c.t} m ${c.m} p ${c.p} len ${c.len} pw ${c.password.length} salt ${c.salt.length} K ${c.secret.length} X ${c.ad.length}`;
    const ours = await tool.call({ op: 'argon2id', password: hex(c.password), salt: hex(c.salt), secret: hex(c.secret),
      ad: hex(c.ad), t: c.t, m: c.m, p: c.p, len: c.len });
    const opts = { t: c.t, m: c.m, p: c.p, dkLen: c.len, version: 0x13 };
    if (c.secret.length) opts.key = c.secret;
    if (c.ad.length) opts.personalization = c.ad;
    t.equal(tag, ours.out ?? JSON.stringify(ours), argon2id(c.password, c.salt, opts));
  }
  t.equal('RFC 9106 5.3 tag', (await tool.call({ op: 'argon2id', password: hex(cases[0].password), salt: hex(cases[0].salt),
    secret: hex(cases[0].secret), ad: hex(cases[0].ad), t: 3, m: 32, p: 4, len: 32 })).out,
  '0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659');
});
