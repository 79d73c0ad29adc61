// ML-KEM-768 and -1024 against @noble/post-quantum: keys from seeds, encapsulation
// with a fixed m, both directions of decapsulation, implicit rejection, and the
// modulus check on encapsulation keys.
import { ml_kem768, ml_kem1024 } from '../node_modules/@noble/post-quantum/ml-kem.js';
import { bytes, hex, main, rand, unhex } from './harness.mjs';

const RANDOM_CASES = 24;

await main('ML-KEM', async (tool, t) => {
  for (const [kind, kem] of [[768, ml_kem768], [1024, ml_kem1024]]) {
    const seeds = [new Uint8Array(64), bytes(64, (i) => i), bytes(64, () => 0xff)];
    for (let i = 0; i < RANDOM_CASES; i++) seeds.push(rand(64));
    for (const seed of seeds) {
      const tag = `${kind} seed ${hex(seed).slice(0, 16)}`;
      const ref = kem.keygen(seed);
      const ours = await tool.call({ op: 'mlkem_keygen', kind, seed: hex(seed) });
      t.equal(`${tag} ek`, ours.ek, ref.publicKey);
      t.equal(`${tag} dk`, ours.dk, ref.secretKey);

      const m = rand(32);
      const refEnc = kem.encapsulate(ref.publicKey, m);
      const ourEnc = await tool.call({ op: 'mlkem_encaps', kind, ek: ours.ek, m: hex(m) });
      t.equal(`${tag} ct`, ourEnc.ct, refEnc.cipherText);
      t.equal(`${tag} ss`, ourEnc.ss, refEnc.sharedSecret);

      // Each side opens what the other sealed with its own randomness.
      const nobleSealed = kem.encapsulate(ref.publicKey);
      const ourOpen = await tool.call({ op: 'mlkem_decaps', kind, dk: ours.dk, ct: hex(nobleSealed.cipherText) });
      t.equal(`${tag} decaps noble ct`, ourOpen.ss, nobleSealed.sharedSecret);
      const ourSealed = await tool.call({ op: 'mlkem_encaps', kind, ek: ours.ek });
      t.equal(`${tag} noble decaps our ct`, kem.decapsulate(unhex(ourSealed.ct), ref.secretKey), ourSealed.ss);

      // Implicit rejection agrees too.
      const bad = unhex(ourSealed.ct);
      bad[bad.length >> 1] ^= 1;
      const ourReject = await tool.call({ op: 'mlkem_decaps', kind, dk: ours.dk, ct: hex(bad) });
      t.equal(`${tag} rejection`, ourReject.ss, kem.decapsulate(bad, ref.secretKey));
    }

    // A coefficient of q or more anywhere in the polynomial part fails both.
    const ek = kem.keygen(bytes(64, (i) => 3 * i)).publicKey;
    const coefficients = ((ek.length - 32) * 2) / 3;
    for (const [index, value] of [[0, 3329], [1, 4095], [coefficients - 1, 3329], [501, 3500], [502, 3328]]) {
      const e = Uint8Array.from(ek);
      const p = Math.floor(index / 2) * 3;
      if (index % 2 === 0) {
        e[p] = value & 0xff;
        e[p + 1] = (e[p + 1] & 0xf0) | (value >> 8);
      } else {
        e[p + 1] = (e[p + 1] & 0x0f) | ((value & 0x0f) << 4);
        e[p + 2] = value >> 4;
      }
      let nobleAccepts = true;
      try {
        kem.encapsulate(e, new Uint8Array(32));
      } catch {
        nobleAccepts = false;
      }
      const check = await tool.call({ op: 'mlkem_check', kind, ek: hex(e) });
      const enc = await tool.call({ op: 'mlkem_encaps', kind, ek: hex(e), m: hex(new Uint8Array(32)) });
      const tag = `${kind} coefficient ${index}=${value}`;
      t.truth(`${tag}: check ${check.ok}, noble ${nobleAccepts}`, check.ok === nobleAccepts && check.ok === value < 3329);
      t.truth(`${tag}: encapsulate ${JSON.stringify(enc).slice(0, 60)}`,
        value < 3329 ? !enc.error : enc.error === 'CRYPTO_KEY_INVALID: ML-KEM encapsulation key');
    }
  }
});
