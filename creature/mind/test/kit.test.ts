import { createDecipheriv, hkdfSync, webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { inflateRawSync } from 'node:zlib';
import canonicalize from 'canonicalize';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { describe, expect, it } from 'vitest';
import { from_base64, keep_base64, keep_utf8, to_base64, to_hex, utf8, utf8_length } from '../src/kit/bytes.js';
import { canonical_json } from '../src/kit/canonical.js';
import { derive_keys, device_keys, device_sign, device_verify } from '../src/kit/keys.js';
import { LABELS } from '../src/kit/labels.js';
import { open_package, seal_to } from '../src/kit/package.js';
import { native_deflate, pack, pack_async, pack_bytes_async, unpack, unpack_async } from '../src/kit/pack.js';
import { aes_key, gcm_open, gcm_seal, gcm_seal_ascii, open_text, seal_text } from '../src/kit/seal.js';
import { bind_unit, checked_key } from '../src/kit/unit.js';
import { code_of, fixed_crypto, node_crypto, SETTINGS } from './fixtures.js';

const SEED = '11'.repeat(32);

describe('canonical JSON', () => {
  it.each([
    [{ b: 1, a: 2 }, '{"a":2,"b":1}'],
    [[1, 'x', null, true, false], '[1,"x",null,true,false]'],
    [{ '\u20ac': 1, '\ud83d\ude00': 2, '\ufb33': 3, a: { z: [], y: {} } }, '{"a":{"y":{},"z":[]},"\u20ac":1,"\ud83d\ude00":2,"\ufb33":3}'],
    [1e-7, '1e-7'],
    [1e21, '1e+21'],
    [-0, '0'],
    [0.1 + 0.2, '0.30000000000000004'],
    ['\u0000\n"\\', '"\\u0000\\n\\"\\\\"'],
  ])('writes %j as %s', (value, text) => {
    expect(canonical_json(value)).toBe(text);
  });

  it('agrees with the RFC 8785 reference library on valid inputs', () => {
    const values = [
      { numbers: [333333333.3333333, 1e30, 4.5, 0.002, 1e-27, -0, 9007199254740991] },
      { literals: [null, true, false], string: '\u20ac$\u000f\nA\'B"\\\\"/' },
      { '\r': 'cr', '1': 'one', '\u0080': 'ctl', '\u00f6': 'o', '\u20ac': 'e', '\ud83d\ude00': 's', '\ufb33': 'h' },
    ];
    for (const v of values) expect(canonical_json(v)).toBe((canonicalize as unknown as (x: unknown) => string)(v));
  });

  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  const holes = [1, , 3];
  const extra = Object.assign([1], { x: 2 });
  const accessor = Object.defineProperty({}, 'a', { get: () => 1, enumerable: true });
  it.each([
    ['a lone surrogate', '\ud800', 'surrogate sem par'],
    ['a lone low surrogate in a name', { '\udc00': 1 }, 'surrogate sem par'],
    ['NaN', NaN, 'numero que nao e JSON'],
    ['Infinity', [Infinity], 'numero que nao e JSON'],
    ['a hole', holes, 'array que nao e JSON'],
    ['an extra array member', extra, 'propriedade de array que nao e JSON'],
    ['a date', new Date(0), 'valor que nao e JSON'],
    ['undefined member', { a: undefined }, 'valor que nao e JSON'],
    ['a function', () => 1, 'valor que nao e JSON'],
    ['an accessor', accessor, 'accessor que nao e JSON'],
    ['a symbol member', { [Symbol('s')]: 1 }, 'simbolo que nao e JSON'],
    ['a cycle', cyclic, 'ciclo que nao e JSON'],
  ])('refuses %s', (_n, value, text) => {
    expect(() => canonical_json(value)).toThrow(text);
  });

  it('accepts a shared value that is not a cycle', () => {
    const shared = { x: 1 };
    expect(canonical_json({ a: shared, b: shared })).toBe('{"a":{"x":1},"b":{"x":1}}');
  });
});

describe('base64', () => {
  it("encodes and decodes as Node's own codec does, at every tail length and at a mind's size", () => {
    let x = 12345;
    const bytes = (n: number) => Uint8Array.from({ length: n }, () => { x = (x * 1103515245 + 12345) >>> 0; return x >>> 24; });
    for (const n of [0, 1, 2, 3, 4, 5, 95, 96, 97, 98, 99, 1000, 1 << 20]) {
      const b = bytes(n);
      const text = Buffer.from(b).toString('base64');
      expect(to_base64(b)).toBe(text);
      expect(Buffer.from(from_base64(text)!).equals(Buffer.from(b))).toBe(true);
    }
  });

  it.each([['a length not a multiple of four', 'QUJ'], ['a character outside the alphabet', 'QU-D'], ['padding inside', 'QQ==QUJD'],
    ['three pad characters', 'Q==='], ['a non-ASCII character', 'QUJ\u00e9'], ['stray bits before two pads', 'QR=='], ['stray bits before one pad', 'QUJ='],
    ['URL-safe characters', '__8='],
  ])('refuses %s', (_n, text) => {
    expect(from_base64(text)).toBe(null);
  });
});

describe('UTF-8 length', () => {
  it.each([['empty', ''], ['ASCII with a control character', 'abc\u0000\u007f'], ['two-byte', 'caf\u00e9'], ['three-byte', '\u20ac 5'],
    ['a surrogate pair', 'x\ud83d\ude00y'], ['a lone high surrogate', 'a\ud800'], ['a lone low surrogate', '\udc00b'],
    ['ASCII past a long run', 'a'.repeat(100000) + '\u00e9'],
  ])("counts %s as Node's encoder does", (_n, text) => {
    expect(utf8_length(text)).toBe(Buffer.byteLength(text, 'utf8'));
  });
});

describe('labelled derivations', () => {
  it('derives device keys as an independent HKDF and noble keygen do', () => {
    const ikm = Buffer.from(SEED, 'hex');
    const kem_seed = new Uint8Array(hkdfSync('sha512', ikm, 'quorvel.seed', 'quorvel.seed.kem.v1', 64));
    const dsa_seed = new Uint8Array(hkdfSync('sha512', ikm, 'quorvel.seed', 'quorvel.seed.dsa.v1', 32));
    const keys = device_keys(SEED, node_crypto);
    expect(keys.kem_public_key).toBe(to_hex(ml_kem1024.keygen(kem_seed).publicKey));
    expect(keys.dsa_public_key).toBe(to_hex(ml_dsa87.keygen(dsa_seed).publicKey));
    expect(keys.dsa_public_key.length).toBe(5184);
    expect(keys.kem_public_key.length).toBe(3136);
  });

  it('pins the label lengths the native side shares', () => {
    expect([LABELS.seed_salt, LABELS.seed_kem_info, LABELS.seed_dsa_info, LABELS.seal_salt, LABELS.seal_info, LABELS.package_info,
      LABELS.core_key_salt, LABELS.core_key_info, LABELS.scope_salt, LABELS.key_prefix].map((l) => l.length))
      .toEqual([12, 19, 19, 12, 15, 14, 25, 28, 13, 4]);
  });

  it.each([['zz'.repeat(32), 'invalid hex'], ['11'.repeat(31), 'a semente tem 32 bytes'], [42, 'invalid hex']])('refuses the seed %j', (seed, text) => {
    expect(() => derive_keys(seed as string)).toThrow(text);
  });

  it('seals text under a key an independent HKDF and AES-GCM open', async () => {
    const sealed = await seal_text(node_crypto, 'a secret', 'olá', 'aad');
    const raw = Buffer.from(sealed, 'base64');
    const key = Buffer.from(hkdfSync('sha512', Buffer.from('a secret'), 'quorvel.seal', 'quorvel.seal.v1', 32));
    const d = createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
    d.setAAD(Buffer.from('aad'));
    d.setAuthTag(raw.subarray(raw.length - 16));
    expect(Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString()).toBe('olá');
    expect(await open_text(node_crypto, 'a secret', sealed, 'aad')).toBe('olá');
    expect(await open_text(node_crypto, 'a secret', sealed, 'other')).toBeNull();
    expect(await open_text(node_crypto, 'other', sealed, 'aad')).toBeNull();
    expect(await open_text(node_crypto, 'a secret', sealed.slice(0, 36), 'aad')).toBeNull();
    expect(await open_text(node_crypto, 'a secret', '!!!!' + sealed.slice(4), 'aad')).toBeNull();
  });
});

describe('AES-256-GCM against NIST CAVP gcmEncryptExtIV256', () => {
  const text = readFileSync('/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM/gcmEncryptExtIV256.rsp', 'utf8');
  const vectors: Array<Record<string, string>> = [];
  let header: Record<string, string> = {};
  let cur: Record<string, string> | null = null;
  for (const line of text.split(/\r?\n/)) {
    const h = /^\[(\w+) = (\d+)\]$/.exec(line);
    if (h) { header = { ...header, [h[1]]: h[2] }; continue; }
    const m = /^(\w+) = ?(.*)$/.exec(line);
    if (!m) continue;
    if (m[1] === 'Count') { cur = { ...header }; vectors.push(cur); }
    if (cur) cur[m[1]] = m[2];
  }
  const usable = vectors.filter((v) => v.IVlen === '96' && v.Taglen === '128');
  it('runs every 96-bit-nonce, 128-bit-tag vector through the kit sealing', async () => {
    expect(usable.length).toBeGreaterThan(300);
    for (const v of usable) {
      const key = await aes_key(node_crypto, Buffer.from(v.Key, 'hex'));
      const sealed = await gcm_seal(fixed_crypto(Buffer.from(v.IV, 'hex')), key, Buffer.from(v.PT, 'hex'), Buffer.from(v.AAD, 'hex'));
      expect(Buffer.from(sealed, 'base64').toString('hex')).toBe(v.IV + v.CT + v.Tag);
      const opened = await gcm_open(node_crypto, key, sealed, Buffer.from(v.AAD, 'hex'));
      expect(Buffer.from(opened!).toString('hex')).toBe(v.PT);
    }
  });

  it('writes the same sealed text as ASCII bytes for every vector', async () => {
    for (const v of usable) {
      const key = await aes_key(node_crypto, Buffer.from(v.Key, 'hex'));
      const ascii = await gcm_seal_ascii(fixed_crypto(Buffer.from(v.IV, 'hex')), key, Buffer.from(v.PT, 'hex'), Buffer.from(v.AAD, 'hex'));
      expect(Buffer.from(ascii).toString('latin1')).toBe(Buffer.from(v.IV + v.CT + v.Tag, 'hex').toString('base64'));
    }
  });
});

describe('signatures', () => {
  it('signs canonical JSON that noble verifies, and refuses any change', () => {
    const value = { b: [1, 2], a: 'x' };
    const sig = device_sign(SEED, value, node_crypto);
    expect(sig.length).toBe(4627 * 2);
    const pub = device_keys(SEED, node_crypto).dsa_public_key;
    expect(ml_dsa87.verify(Buffer.from(sig, 'hex'), Buffer.from('{"a":"x","b":[1,2]}'), Buffer.from(pub, 'hex'))).toBe(true);
    expect(device_verify({ a: 'x', b: [1, 2] }, sig, pub)).toBe(true);
    const other = device_keys('22'.repeat(32), node_crypto).dsa_public_key;
    const flipped = (sig[0] === '0' ? '1' : '0') + sig.slice(1);
    for (const [v, s, p] of [[{ a: 'y', b: [1, 2] }, sig, pub], [value, flipped, pub], [value, sig, other], [value, sig.slice(2), pub],
      [value, 'zz', pub], [{ x: NaN }, sig, pub], [value, sig, 42]] as Array<[unknown, unknown, unknown]>) {
      expect(device_verify(v, s, p)).toBe(false);
    }
  });
});

describe('sealed packages', () => {
  it('seals to a key-agreement key and opens with its secret, as an independent decapsulation does', async () => {
    const keys = derive_keys(SEED);
    const text = await seal_to(node_crypto, to_hex(keys.kem_public), 'a payload ✓');
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(['data', 'kem', 'v']);
    expect(parsed.v).toBe('quorvel.crypto.v1');
    const shared = ml_kem1024.decapsulate(Buffer.from(parsed.kem, 'base64'), keys.kem_secret);
    const key = Buffer.from(hkdfSync('sha512', shared, Buffer.alloc(64), 'quorvel.pkg.v1', 32));
    const raw = Buffer.from(parsed.data, 'base64');
    const d = createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
    d.setAuthTag(raw.subarray(raw.length - 16));
    expect(Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString()).toBe('a payload ✓');
    expect(await open_package(node_crypto, keys.kem_secret, text)).toBe('a payload ✓');
  });

  it.each([
    ['another version', (t: any) => ({ ...t, v: 'quorvel.crypto.v2' }), 'unsupported sealed package'],
    ['not JSON', () => '{', 'unsupported sealed package'],
    ['a short ciphertext', (t: any) => ({ ...t, kem: 'AAAA' }), 'sealed package does not open'],
    ['changed data', (t: any) => ({ ...t, data: t.data.slice(0, -4) + 'AAAA' }), 'sealed package does not open'],
  ])('refuses %s', async (_n, change, text) => {
    const keys = derive_keys(SEED);
    const sealed = JSON.parse(await seal_to(node_crypto, to_hex(keys.kem_public), 'x'));
    const bad = change(sealed);
    await expect(open_package(node_crypto, keys.kem_secret, typeof bad === 'string' ? bad : JSON.stringify(bad))).rejects.toThrow(text);
  });
});

describe('compressed payloads', () => {
  it('deflates when shorter, in a raw stream zlib reads', () => {
    const value = 'abc'.repeat(1000);
    const packed = pack(value);
    const record = JSON.parse(packed.slice('quorvel.storage.payload.v1:'.length));
    expect(record.codec).toBe('deflate');
    expect(inflateRawSync(Buffer.from(record.data, 'base64')).toString()).toBe(value);
    expect(unpack(packed)).toBe(value);
    expect(JSON.parse(pack('x').slice(27)).codec).toBe('plain');
    expect(unpack(pack('ação'))).toBe('ação');
  });

  const prefix = 'quorvel.storage.payload.v1:';
  const good = JSON.parse(pack('abc'.repeat(100)).slice(prefix.length));
  it.each([
    ['no prefix', '{"codec":"plain"}', 'COMPRESSION_FORMAT'],
    ['not JSON', prefix + '{', 'COMPRESSION_FORMAT'],
    ['an unknown codec', prefix + JSON.stringify({ ...good, codec: 'zip' }), 'COMPRESSION_FORMAT'],
    ['a broken stream', prefix + JSON.stringify({ ...good, data: 'AAAA' }), 'COMPRESSION_'],
    ['a wrong size', prefix + JSON.stringify({ ...good, size: good.size + 1 }), 'COMPRESSION_INTEGRITY'],
    ['a smaller size', prefix + JSON.stringify({ ...good, size: 3 }), 'COMPRESSION_INTEGRITY'],
    ['a wrong digest', prefix + JSON.stringify({ ...good, hash: '0'.repeat(128) }), 'COMPRESSION_INTEGRITY'],
    ['a huge size', prefix + JSON.stringify({ ...good, size: 67108865 }), 'COMPRESSION_LIMIT'],
  ])('refuses %s', async (_n, text, code) => {
    expect(() => unpack(text)).toThrow(code);
    for (const native of [true, false]) await expect(unpack_async(text, node_crypto, { native })).rejects.toThrow(code);
  });

  // The engine's own stream and digest and the script ones write one format: each reads the other's.
  it("reads a record written by the engine's own DEFLATE with the script reader and back", async () => {
    expect(native_deflate()).toBe(true);
    const values = ['abc'.repeat(1000), JSON.stringify(Array.from({ length: 4096 }, (_, i) => Math.sin(i))), 'x', 'ação'.repeat(300), ''];
    for (const value of values) {
      const native = await pack_async(value, node_crypto, { native: true });
      const script = await pack_async(value, null, { native: false });
      const record = JSON.parse(native.slice(prefix.length));
      expect(record.hash).toBe(JSON.parse(script.slice(prefix.length)).hash);
      if (record.codec === 'deflate') expect(inflateRawSync(Buffer.from(record.data, 'base64')).toString()).toBe(value);
      expect(unpack(native)).toBe(value);
      expect(await unpack_async(script, node_crypto, { native: true })).toBe(value);
      expect(await unpack_async(native, null, { native: false })).toBe(value);
      expect(await unpack_async(pack(value), node_crypto)).toBe(value);
    }
  });

  // Blocks of doubles do not shrink and go plain; zeros do and go deflated; the rest take the text path.
  const doubles = to_base64(new Uint8Array(Float64Array.from({ length: 4096 }, (_, i) => Math.sin(i * 1.37) * 0.3).buffer));
  it.each([
    ['a block of doubles', doubles],
    ['a block of zeros', to_base64(new Uint8Array(32768))],
    ['JSON with quotes', JSON.stringify({ a: 'x"y\\z', b: Array.from({ length: 500 }, (_, i) => i) })],
    ['text with a tab and DEL', 'a\tb\u007f'.repeat(3000)],
    ['non-ASCII', 'ação '.repeat(2000)],
    ['the empty text', ''],
  ])('writes the bytes of the payload text of %s', async (_n, value) => {
    for (const native of [true, false]) {
      const crypto = native ? node_crypto : null;
      const bytes = await pack_bytes_async(value, crypto, { native });
      expect(Buffer.from(bytes).toString('utf8')).toBe(await pack_async(value, crypto, { native }));
      expect(await unpack_async(Buffer.from(bytes).toString('utf8'), null, { native: false })).toBe(value);
    }
  });

  // A text the engine wrote as base64 is not scanned again; its payload bytes are the scanned ones.
  it.each([
    ['a block of doubles', doubles],
    ['a block of zeros', to_base64(new Uint8Array(32768))],
  ])('writes the same payload bytes for %s kept as base64', async (_n, value) => {
    for (const native of [true, false]) {
      const crypto = native ? node_crypto : null;
      const scanned = await pack_bytes_async(value, crypto, { native });
      keep_base64(value);
      const kept = await pack_bytes_async(value, crypto, { native });
      expect(Buffer.from(kept).toString('utf8')).toBe(Buffer.from(scanned).toString('utf8'));
    }
  });

  it('packs many records at once as one at a time, a broken one failing alone', async () => {
    const values = Array.from({ length: 12 }, (_, i) => doubles.slice(i * 100) + 'A'.repeat(i * 999));
    const packed = await Promise.all(values.map((v) => pack_async(v, node_crypto, { native: true })));
    const bad = prefix + JSON.stringify({ codec: 'deflate', size: 100000, hash: '0'.repeat(128), data: to_base64(new Uint8Array(12000).fill(7)) });
    const opened = await Promise.allSettled([...packed, bad, ...packed].map((t) => unpack_async(t, node_crypto, { native: true })));
    expect(opened[12].status).toBe('rejected');
    expect(opened.filter((o, i) => i !== 12).map((o) => (o as PromiseFulfilledResult<string>).value)).toEqual([...values, ...values]);
    for (let i = 0; i < values.length; i++) expect(packed[i]).toBe(await pack_async(values[i], node_crypto, { native: true }));
  });

  it('stops inflating a stream that outgrows its stated size', async () => {
    const bomb = pack('a'.repeat(1 << 20));
    const r = JSON.parse(bomb.slice(prefix.length));
    const lying = prefix + JSON.stringify({ ...r, size: 1000 });
    for (const native of [true, false]) await expect(unpack_async(lying, node_crypto, { native })).rejects.toThrow('COMPRESSION_INTEGRITY');
  });
});

describe('keys and unit binding', () => {
  const key = SETTINGS.key;
  it.each([
    [key, true],
    ['qvk_' + 'A'.repeat(43), true],
    ['qvk_' + 'A'.repeat(42) + 'B', false],
    ['qvk_' + 'A'.repeat(42), false],
    ['qvx_' + 'A'.repeat(43), false],
    ['qvk_' + 'A'.repeat(42) + '=', false],
    ['qvk_' + 'A'.repeat(41) + '+A', false],
    [null, false],
  ])('checks the key %j', (k, ok) => {
    if (ok) expect(checked_key(k)).toBe(k);
    else expect(() => checked_key(k)).toThrow('FORBIDDEN');
  });

  it.each([
    ['the placeholder', 'module.exports = function (quorvel) { quorvel`<api_key>`.lib`a`() }', 'module.exports = function (quorvel) { quorvel`KEY`.lib`a`() }'],
    ['the parameter name', 'module.exports = function (q) { q`<api_key>`; other`<api_key>` }', 'module.exports = function (q) { q`KEY`; other`<api_key>` }'],
    ['a template with a substitution', 'module.exports = function (quorvel) { quorvel`<api_key>${1}` }', 'module.exports = function (quorvel) { quorvel`<api_key>${1}` }'],
    ['an old key', 'export default function (quorvel) { quorvel`qvk_' + 'A'.repeat(43) + '` }', 'export default function (quorvel) { quorvel`KEY` }'],
    ['a bare function text', 'function (quorvel, routine) { quorvel`<api_key>`; quorvel`<api_key>` }', 'function (quorvel, routine) { quorvel`KEY`; quorvel`KEY` }'],
  ])('binds %s', (_n, source, want) => {
    expect(bind_unit(source, key)).toBe(want.replace(/KEY/g, key));
  });

  it('refuses a bad key and a text that does not parse', () => {
    expect(() => bind_unit('x', 'nope')).toThrow('FORBIDDEN');
    expect(() => bind_unit('module.exports = (', key)).toThrow();
  });
});

export { webcrypto, from_base64, code_of };

describe('UTF-8', () => {
  // Long texts take the buffer path; a lone surrogate becomes U+FFFD as the encoder writes it.
  it.each([
    ['short', 'abc'],
    ['long ASCII', 'abc'.repeat(100)],
    ['long non-ASCII', 'ação €'.repeat(100)],
    ['astral', '\ud83d\ude00'.repeat(100)],
    ['a lone high surrogate', 'x'.repeat(100) + '\ud83d'],
    ['a lone low surrogate', '\ude00' + 'x'.repeat(100)],
    ['three-byte only', '€'.repeat(100)],
  ])('encodes %s as the platform encoder does', (_n, text) => {
    expect(Array.from(utf8(text))).toEqual(Array.from(new TextEncoder().encode(text)));
  });

  it('hands bytes kept for a large text once, then encodes it afresh', () => {
    const text = 'k'.repeat(10000);
    const kept = new TextEncoder().encode(text);
    keep_utf8(text, kept);
    expect(utf8(text)).toBe(kept);
    const again = utf8(text);
    expect(again).not.toBe(kept);
    expect(again).toEqual(kept);
    // Beyond the bound the oldest kept bytes go.
    const many = Array.from({ length: 70 }, (_, i) => String(i).padStart(9000, 'x'));
    for (const t of many) keep_utf8(t, new TextEncoder().encode(t));
    expect(Buffer.from(utf8(many[0])).toString()).toBe(many[0]);
    expect(Buffer.from(utf8(many[69])).toString()).toBe(many[69]);
  });
});
