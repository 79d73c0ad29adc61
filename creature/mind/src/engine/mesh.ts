// The member mesh: a mutual ML-DSA-87 handshake on a cord, then heartbeats
// only. Cord bytes are parsed as data and never run.
import { from_utf8, is_hex, to_hex, utf8 } from '../kit/bytes.js';
import { canonical_json } from '../kit/canonical.js';
import { digest } from '../kit/digest.js';
import { refuse } from '../kit/errors.js';
import { device_verify, sign_with, type DeviceKeys } from '../kit/keys.js';
import { random_bytes, type CryptoLike } from '../kit/random.js';

const V = 'quorvel.mesh.v1';
const MAX_PART = 65536;

export interface Cord {
  send(bytes: Uint8Array): unknown;
  listen(handler: (bytes: Uint8Array) => void): unknown;
  ended(handler: () => void): unknown;
  close(): unknown;
}

interface Member { fingerprint: string; units_sha512: string; cords: Set<Cord> }
interface Allowed { fingerprint: string; units_sha512: string }

export class Mesh {
  private members = new Map<string, Member>();
  private revoked = new Set<string>();
  private own_fingerprint: string;

  // `expected_host`: for a member core, the fingerprint of the core that bore it.
  constructor(private crypto: CryptoLike, private keys: DeviceKeys | null, private own_units: string | null,
    private expected_host: string | null) {
    this.own_fingerprint = keys ? digest(to_hex(keys.dsa_public)) : '';
  }

  join(cord: unknown, grant: unknown): void {
    check_cord(cord);
    const policy = (grant as { policy?: unknown } | null)?.policy as { members?: unknown } | undefined;
    const listed = policy?.members;
    if (!Array.isArray(listed) || listed.length === 0) return;
    const allowed: Allowed[] = listed.map((m) => {
      const e = m as Record<string, unknown>;
      if (!e || !is_hex(e.fingerprint, 128) || !is_hex(e.units_sha512, 128) || !Array.isArray(e.grants)) refuse('BRINDLOW_MESH_POLICY');
      return { fingerprint: e.fingerprint as string, units_sha512: e.units_sha512 as string };
    });
    if (!this.keys) refuse('QUORVEL_SEED_REQUIRED');
    this.run(cord as Cord, (fp, units) => !this.revoked.has(fp) && allowed.some((a) => a.fingerprint === fp && a.units_sha512 === units));
  }

  serve(cord: unknown): void {
    check_cord(cord);
    if (!this.keys || !this.expected_host) refuse('QUORVEL_MESH_UNAVAILABLE');
    this.run(cord as Cord, (fp) => fp === this.expected_host && !this.revoked.has(fp));
  }

  revoke(fingerprint: string): void {
    this.revoked.add(fingerprint);
    const m = this.members.get(fingerprint);
    this.members.delete(fingerprint);
    if (m) for (const c of m.cords) safe(() => c.close());
  }

  list(): Array<{ fingerprint: string; units_sha512: string }> {
    return Array.from(this.members.values(), (m) => ({ fingerprint: m.fingerprint, units_sha512: m.units_sha512 }));
  }

  private run(cord: Cord, accepts: (fingerprint: string, units: unknown) => boolean) {
    const keys = this.keys!;
    const nonce = to_hex(random_bytes(this.crypto, 32));
    let state: 'hello' | 'proof' | 'open' | 'closed' = 'hello';
    let peer: { nonce: string; dsa_public: string; fingerprint: string; units: string } | null = null;
    const send = (m: Record<string, unknown>) => cord.send(utf8(canonical_json({ v: V, ...m })));
    const end = () => {
      if (state === 'closed') return;
      state = 'closed';
      if (peer) this.members.get(peer.fingerprint)?.cords.delete(cord);
      safe(() => cord.close());
    };
    const handle = (bytes: Uint8Array) => {
      if (state === 'closed') return;
      if (!(bytes instanceof Uint8Array) || bytes.length < 1 || bytes.length > MAX_PART) { end(); return; }
      let m: Record<string, unknown>;
      try {
        m = JSON.parse(from_utf8(bytes));
      } catch {
        end();
        return;
      }
      if (!m || typeof m !== 'object' || m.v !== V) { end(); return; }
      if (state === 'hello') {
        if (m.t !== 'hello' || !is_hex(m.nonce, 64) || !is_hex(m.dsa_public, 5184)) { end(); return; }
        const fp = digest(m.dsa_public as string);
        if (!accepts(fp, m.units_sha512)) { end(); return; }
        peer = { nonce: m.nonce as string, dsa_public: m.dsa_public as string, fingerprint: fp, units: String(m.units_sha512 ?? '') };
        const proof = { v: V, t: 'proof', to: peer.nonce, from: nonce, by: this.own_fingerprint };
        send({ t: 'proof', signature: sign_with(keys.dsa_secret, proof, this.crypto) });
        state = 'proof';
      } else if (state === 'proof') {
        const expected = { v: V, t: 'proof', to: nonce, from: peer!.nonce, by: peer!.fingerprint };
        if (m.t !== 'proof' || !device_verify(expected, m.signature, peer!.dsa_public)) { end(); return; }
        state = 'open';
        const member = this.members.get(peer!.fingerprint) ?? { fingerprint: peer!.fingerprint, units_sha512: peer!.units, cords: new Set<Cord>() };
        member.cords.add(cord);
        if (this.own_units === null) this.members.set(peer!.fingerprint, member);
      } else if (m.t === 'beat' && Number.isSafeInteger(m.n)) {
        if (this.own_units !== null) send({ t: 'beat', n: m.n });
      } else end();
    };
    cord.listen(handle);
    cord.ended(end);
    send({ t: 'hello', nonce, dsa_public: to_hex(keys.dsa_public), units_sha512: this.own_units });
  }
}

function check_cord(cord: unknown) {
  const c = cord as Partial<Cord> | null;
  if (!c || typeof c.send !== 'function' || typeof c.listen !== 'function' || typeof c.ended !== 'function' || typeof c.close !== 'function') {
    refuse('BRINDLOW_MESH_CORD');
  }
}

function safe(fn: () => unknown) {
  try { fn(); } catch { /* a cord that fails to close is gone anyway */ }
}
