import { canonical_json } from './canonical.js';
import { digest, fingerprint } from './digest.js';
import { device_verify } from './keys.js';
import { ANCHOR_V, CERT_V, DSA_PUBLIC_BYTES, DSA_SIGNATURE_BYTES, KEM_PUBLIC_BYTES, LINEAGE_V, MAX_CHAIN } from './labels.js';
import { is_hex } from './bytes.js';

type Rec = Record<string, unknown>;

function is_plain(value: unknown): value is Rec {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const p = Object.getPrototypeOf(value);
  return p === Object.prototype || p === null;
}

const is_fp = (v: unknown) => is_hex(v, 64);
const is_digest = (v: unknown) => is_hex(v, 128);

export function anchor_ok(anchor: unknown): anchor is Rec {
  if (!is_plain(anchor) || anchor.v !== ANCHOR_V) return false;
  if (!is_hex(anchor.dsa_public, DSA_PUBLIC_BYTES * 2) || !is_hex(anchor.kem_public, KEM_PUBLIC_BYTES * 2)) return false;
  if (anchor.identifier !== fingerprint(anchor.dsa_public as string)) return false;
  if (typeof anchor.born_at !== 'string') return false;
  return Array.isArray(anchor.revoked) && anchor.revoked.every(is_fp);
}

function cert_ok(cert: unknown): cert is Rec {
  if (!is_plain(cert) || cert.v !== CERT_V) return false;
  if (cert.role !== 'node' && cert.role !== 'instance' && cert.role !== 'member') return false;
  if (typeof cert.identifier !== 'string' || cert.identifier.length === 0) return false;
  if (!is_hex(cert.dsa_public, DSA_PUBLIC_BYTES * 2) || !is_hex(cert.kem_public, KEM_PUBLIC_BYTES * 2)) return false;
  if (!is_fp(cert.issuer) || typeof cert.issued_at !== 'string') return false;
  return is_hex(cert.signature, DSA_SIGNATURE_BYTES * 2);
}

export function unsigned(cert: Rec): Rec {
  const { signature: _s, ...rest } = cert;
  return rest;
}

export interface LineageCheck {
  valid: boolean;
  certified: boolean;
  chain: Rec[];
}

const INVALID: LineageCheck = Object.freeze({ valid: false, certified: false, chain: [] }) as LineageCheck;

// Walks the chain from the anchor; never throws.
export function check_lineage(lineage: unknown, trusted: unknown): LineageCheck {
  try {
    if (!is_plain(lineage) || lineage.v !== LINEAGE_V || !Array.isArray(lineage.chain)) return INVALID;
    const chain = lineage.chain as unknown[];
    if (chain.length < 1 || chain.length > MAX_CHAIN) return INVALID;
    const anchor = lineage.anchor;
    if (!anchor_ok(anchor) || !anchor_ok(trusted)) return INVALID;
    if (anchor.dsa_public !== trusted.dsa_public || anchor.kem_public !== trusted.kem_public) return INVALID;
    const retired = new Set<unknown>([...(anchor.revoked as unknown[]), ...(trusted.revoked as unknown[])]);
    let signer_public = anchor.dsa_public as string;
    let signer_fp = anchor.identifier as string;
    let certified = true;
    let after_member = false;
    for (let i = 0; i < chain.length; i++) {
      const link = chain[i];
      if (!cert_ok(link) || after_member) return INVALID;
      const own_fp = fingerprint(link.dsa_public as string);
      if (link.role !== 'instance') {
        if (!is_digest(link.engine_sha512) || !is_digest(link.code_checksum) || !is_digest(link.key)) return INVALID;
      }
      if (i === 0 && (link.role !== 'node' || retired.has(own_fp))) return INVALID;
      if (link.role === 'instance') {
        if (link.issuer !== own_fp || link.of !== signer_fp) return INVALID;
        if (!device_verify(unsigned(link), link.signature, link.dsa_public)) return INVALID;
        certified = false;
      } else {
        if (link.issuer === own_fp || link.issuer !== signer_fp) return INVALID;
        if (!device_verify(unsigned(link), link.signature, signer_public)) return INVALID;
      }
      if (link.role === 'member') after_member = true;
      signer_public = link.dsa_public as string;
      signer_fp = own_fp;
    }
    return { valid: true, certified, chain: chain as Rec[] };
  } catch {
    return INVALID;
  }
}

function instances_hold(chain: Rec[], key: string): boolean {
  return chain.every((link) => link.role !== 'instance' || link.dsa_public === key);
}

export function verify_artifact(source: unknown, lineage: unknown, trusted: unknown, instance_key: string | null): boolean {
  try {
    if (typeof source !== 'string') return false;
    const check = check_lineage(lineage, trusted);
    if (!check.valid) return false;
    if (!check.certified && (typeof instance_key !== 'string' || !instances_hold(check.chain, instance_key))) return false;
    const last = check.chain[check.chain.length - 1];
    return last.role === 'node' && last.engine_sha512 === digest(source);
  } catch {
    return false;
  }
}

export { instances_hold, is_plain, canonical_json };
