// The built-in identity: anchor, first-level node and ancestral node, signed
// deterministically from settings, so one run gives the same lineage file.
import { to_hex } from '../kit/bytes.js';
import { digest, fingerprint } from '../kit/digest.js';
import { derive_keys, sign_with } from '../kit/keys.js';
import { ANCHOR_V, CERT_V, LABELS, LINEAGE_FILE_SCHEMA, LINEAGE_V } from '../kit/labels.js';

export { LABELS };

export interface IdentitySettings {
  anchor_seed: string;
  first_seed: string;
  ancestral_seed: string;
  code: string;      // 128 hex
  key: string;       // API-key form
  issued_at: string; // ISO date, fixed per build
}

export function make_anchor(seed: string, born_at: string) {
  const k = derive_keys(seed);
  const dsa_public = to_hex(k.dsa_public);
  return { v: ANCHOR_V, identifier: fingerprint(dsa_public), kem_public: to_hex(k.kem_public), dsa_public, born_at, revoked: [] as string[] };
}

function signed(cert: Record<string, unknown>, signer_seed: string) {
  return { ...cert, signature: sign_with(derive_keys(signer_seed).dsa_secret, cert, null) };
}

export function ancestral_identifier(s: IdentitySettings): string {
  return digest(to_hex(derive_keys(s.ancestral_seed).dsa_public));
}

export function build_lineage(s: IdentitySettings, engine_sha512: string) {
  const anchor = make_anchor(s.anchor_seed, s.issued_at);
  const first = derive_keys(s.first_seed);
  const anc = derive_keys(s.ancestral_seed);
  const first_public = to_hex(first.dsa_public);
  const first_cert = signed({
    v: CERT_V, role: 'node', identifier: digest(first_public), kem_public: to_hex(first.kem_public), dsa_public: first_public,
    issuer: anchor.identifier, issued_at: s.issued_at, engine_sha512, code_checksum: digest(s.code), key: digest(s.key),
  }, s.anchor_seed);
  const anc_public = to_hex(anc.dsa_public);
  const ancestral_cert = signed({
    v: CERT_V, role: 'node', identifier: digest(anc_public), kem_public: to_hex(anc.kem_public), dsa_public: anc_public,
    issuer: fingerprint(first_public), issued_at: s.issued_at, engine_sha512, code_checksum: digest(s.code), key: digest(s.key),
  }, s.first_seed);
  return { v: LINEAGE_V, anchor, chain: [first_cert, ancestral_cert] };
}

export function lineage_file(s: IdentitySettings, engine_sha512: string, generator: string) {
  const lineage = build_lineage(s, engine_sha512);
  return {
    schema: LINEAGE_FILE_SCHEMA,
    generated_at: s.issued_at,
    generator,
    runtime: { entrypoint: 'create_engine(code, crypto, storage, logging, options)', logging: false },
    identifier: ancestral_identifier(s),
    engine_sha512,
    lineage,
    lineage_name: 'quorvel.brindlow.ancestral',
  };
}

