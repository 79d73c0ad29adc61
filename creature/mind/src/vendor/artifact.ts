// Page module vendor/artifact: canonical JSON, device keys and signatures,
// identity transfer and artifact verification.
import { device_keys as keys_of, device_fingerprint, device_public, device_sign as sign_of, device_verify } from '../kit/keys.js';
import { page_crypto } from '../kit/random.js';
import { open_identity_transfer as open_with, seal_identity_transfer as seal_with, type RecipientKeys } from '../kit/transfer.js';

const crypto = page_crypto();

export { bind_unit, checked_key } from '../kit/unit.js';
export { canonical_json } from '../kit/canonical.js';
export { verify_artifact } from '../kit/lineage.js';
export { device_fingerprint, device_public, device_verify };

export function device_keys(seed?: string | null) {
  return keys_of(seed, crypto);
}

export function device_sign(seed: string, value: unknown) {
  return sign_of(seed, value, crypto);
}

export function seal_identity_transfer(seed: string, payload: unknown, recipient: RecipientKeys, context: unknown, lineage: unknown) {
  return seal_with(crypto, seed, payload, recipient, context, lineage);
}

export function open_identity_transfer(seed: string, capsule: unknown, sender_public: string, context: unknown, anchor: unknown, instance_key: string | null) {
  return open_with(crypto, seed, capsule, sender_public, context, anchor, instance_key);
}
