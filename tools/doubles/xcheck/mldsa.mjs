// ML-DSA-87 against @noble/post-quantum (FIPS 204, empty context): keys from seeds,
// signatures byte for byte for a given rnd (zeros = the deterministic variant), and
// each side verifying the other's hedged signatures.
import { ml_dsa87 } from '../node_modules/@noble/post-quantum/ml-dsa.js';
import { bytes, hex, main, rand, unhex } from './harness.mjs';

const RANDOM_CASES = 24;

await main('ML-DSA-87', async (tool, t) => {
  const cases = [
    { seed: new Uint8Array(32), msg: new Uint8Array(0) },
    { seed: bytes(32, (i) => i), msg: new TextEncoder().encode('abc') },
    { seed: bytes(32, () => 0xff), msg: bytes(5000, (i) => i * 7) },
  ];
  for (let i = 0; i < RANDOM_CASES; i++) cases.push({ seed: rand(32), msg: rand(i * 37) });

  for (const { seed, msg } of cases) {
    const tag = `seed ${hex(seed).slice(0, 16)} msg ${msg.length}`;
    const ref = ml_dsa87.keygen(seed);
    const ours = await tool.call({ op: 'mldsa_keygen', seed: hex(seed) });
    t.equal(`${tag} pk`, ours.pk, ref.publicKey);
    t.equal(`${tag} sk`, ours.sk, ref.secretKey);

    const zero = await tool.call({ op: 'mldsa_sign', sk: ours.sk, msg: hex(msg), rnd: hex(new Uint8Array(32)) });
    t.equal(`${tag} deterministic sig`, zero.sig, ml_dsa87.sign(msg, ref.secretKey, { extraEntropy: false }));
    const rnd = rand(32);
    const withRnd = await tool.call({ op: 'mldsa_sign', sk: ours.sk, msg: hex(msg), rnd: hex(rnd) });
    t.equal(`${tag} sig with rnd`, withRnd.sig, ml_dsa87.sign(msg, ref.secretKey, { extraEntropy: rnd }));

    const hedged = await tool.call({ op: 'mldsa_sign', sk: ours.sk, msg: hex(msg) });
    t.truth(`${tag} noble verifies our hedged sig`, ml_dsa87.verify(unhex(hedged.sig), msg, ref.publicKey));
    const nobleSig = ml_dsa87.sign(msg, ref.secretKey);
    const v = await tool.call({ op: 'mldsa_verify', pk: ours.pk, msg: hex(msg), sig: hex(nobleSig) });
    t.truth(`${tag} we verify noble's sig`, v.ok === true);

    // A signature under a context is a different message: neither side mixes them up.
    const ctxSig = ml_dsa87.sign(msg, ref.secretKey, { context: new Uint8Array([1]) });
    const vc = await tool.call({ op: 'mldsa_verify', pk: ours.pk, msg: hex(msg), sig: hex(ctxSig) });
    t.truth(`${tag} context-bound sig refused`, vc.ok === false);
  }
});
