// Fixed derivation labels and the API-key prefix. The native client, the
// kit, the engine and the Node doubles all read these values; never change
// one without re-bearing every stored creature.
export const LABELS = Object.freeze({
  seed_salt: 'quorvel.seed',
  seed_kem_info: 'quorvel.seed.kem.v1',
  seed_dsa_info: 'quorvel.seed.dsa.v1',
  seal_salt: 'quorvel.seal',
  seal_info: 'quorvel.seal.v1',
  package_info: 'quorvel.pkg.v1',
  core_key_salt: 'quorvel.brindlow.core.key',
  core_key_info: 'quorvel.brindlow.core.key.v1',
  scope_salt: 'quorvel.scope',
  key_prefix: 'qvk_',
});

export const STORAGE_V = 'quorvel.storage.v2';
export const PAYLOAD_CODEC = 'quorvel.storage.payload.v1';
export const PACKAGE_V = 'quorvel.crypto.v1';
export const LINEAGE_V = 'quorvel.lineage.v1';
export const ANCHOR_V = 'quorvel.anchor.v1';
export const CERT_V = 'quorvel.cert.v1';
export const TRANSFER_V = 'quorvel.identity.transfer.v1';
export const LINEAGE_FILE_SCHEMA = 'quorvel.node.v4';

export const DSA_PUBLIC_BYTES = 2592;
export const KEM_PUBLIC_BYTES = 1568;
export const DSA_SIGNATURE_BYTES = 4627;
export const MAX_CHAIN = 128;
