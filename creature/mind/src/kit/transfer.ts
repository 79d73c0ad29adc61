import { canonical_json } from './canonical.js';
import { fingerprint } from './digest.js';
import { derive_keys, device_verify, sign_with } from './keys.js';
import { DSA_PUBLIC_BYTES, KEM_PUBLIC_BYTES, TRANSFER_V } from './labels.js';
import { check_lineage, instances_hold, is_plain } from './lineage.js';
import { open_package, seal_to } from './package.js';
import { pack, unpack } from './pack.js';
import { refuse } from './errors.js';
import { is_hex, to_hex } from './bytes.js';
import type { CryptoLike } from './random.js';

const CAPSULE_MEMBERS = ['context', 'lineage', 'recipient', 'sealed', 'signature', 'v'];

function transfer_refusal(suffix: string): never {
  refuse('IDENTITY_TRANSFER_' + suffix);
}

export interface RecipientKeys {
  dsa_public_key: string;
  kem_public_key: string;
}

export async function seal_identity_transfer(crypto: CryptoLike, sender_seed: string, payload: unknown, recipient: RecipientKeys,
  context: unknown, lineage: unknown): Promise<Record<string, unknown>> {
  if (!recipient || !is_hex(recipient.dsa_public_key, DSA_PUBLIC_BYTES * 2) || !is_hex(recipient.kem_public_key, KEM_PUBLIC_BYTES * 2)) {
    transfer_refusal('RECIPIENT');
  }
  const keys = derive_keys(sender_seed);
  const inner = pack(canonical_json({ v: TRANSFER_V, seed: sender_seed, payload }));
  const body = {
    v: TRANSFER_V,
    lineage: lineage ?? null,
    recipient: fingerprint(recipient.dsa_public_key),
    context,
    sealed: await seal_to(crypto, recipient.kem_public_key, inner),
  };
  return { ...body, signature: sign_with(keys.dsa_secret, body, crypto) };
}

export async function open_identity_transfer(crypto: CryptoLike, own_seed: string, capsule: unknown, sender_public: string,
  context: unknown, trusted_anchor: unknown, instance_key: string | null): Promise<{ v: string; seed: string; payload: unknown }> {
  if (!is_plain(capsule)) transfer_refusal('CAPSULE');
  const names = Object.keys(capsule).sort();
  if (names.length !== CAPSULE_MEMBERS.length || names.some((n, i) => n !== CAPSULE_MEMBERS[i])) transfer_refusal('CAPSULE');
  if (capsule.v !== TRANSFER_V || typeof capsule.sealed !== 'string') transfer_refusal('CAPSULE');
  // A capsule without a lineage has nothing that ties the sender to the trusted anchor.
  const check = check_lineage(capsule.lineage, trusted_anchor);
  if (!check.valid || check.chain[check.chain.length - 1].dsa_public !== sender_public) transfer_refusal('SIGNATURE');
  if (!check.certified && !instances_hold(check.chain, instance_key ?? sender_public)) transfer_refusal('SIGNATURE');
  const { signature, ...body } = capsule;
  if (!device_verify(body, signature, sender_public)) transfer_refusal('SIGNATURE');
  const own = derive_keys(own_seed);
  let same_context = false;
  try {
    same_context = canonical_json(capsule.context) === canonical_json(context);
  } catch {
    same_context = false;
  }
  if (capsule.recipient !== fingerprint(to_hex(own.dsa_public)) || !same_context) transfer_refusal('ADDRESS');
  let opened: { v?: unknown; seed?: unknown; payload?: unknown };
  try {
    opened = JSON.parse(unpack(await open_package(crypto, own.kem_secret, capsule.sealed as string)));
  } catch {
    transfer_refusal('IDENTITY');
  }
  if (!is_plain(opened) || opened.v !== TRANSFER_V || typeof opened.seed !== 'string') transfer_refusal('IDENTITY');
  let seed_public = '';
  try {
    seed_public = to_hex(derive_keys(opened.seed).dsa_public);
  } catch {
    transfer_refusal('IDENTITY');
  }
  if (seed_public !== sender_public) transfer_refusal('IDENTITY');
  return { v: opened.v as string, seed: opened.seed as string, payload: opened.payload };
}
