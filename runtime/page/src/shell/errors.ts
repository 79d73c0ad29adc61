// The error vault's latest snapshot, for the screens that show it.
import { signal } from "@preact/signals";
import { errorFacilities } from "../page";
import type { VaultSnapshot } from "../vault/error-vault";

export const errors = signal<VaultSnapshot>(errorFacilities().vault.error_snapshot());
errorFacilities().vault.on_error_vault((s) => (errors.value = s));
