// Types of the engine's kit, served by the client under /vendor/ and never bundled.
export declare function bind_unit(source: string, key: string): string;
export declare function canonical_json(value: unknown): string;
export declare function verify_artifact(source: unknown, lineage: unknown, trusted: unknown, instance_key: string | null): boolean;
export declare function device_fingerprint(seed: string): string;
export declare function device_public(seed: string): string;
export declare function device_verify(value: unknown, signature: unknown, public_hex: unknown): boolean;
export declare function device_keys(seed?: string | null): any;
export declare function device_sign(seed: string, value: unknown): string;
export declare function seal_identity_transfer(seed: string, payload: unknown, recipient: unknown, context: unknown, lineage: unknown): any;
export function open_identity_transfer(seed: string, capsule: unknown, sender_public: string, context: unknown, anchor: unknown,
  instance_key: string | null): any;
