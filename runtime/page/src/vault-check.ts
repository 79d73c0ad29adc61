// Test-build page: what the error vault read back at start, then one error
// recorded, both reported through the bridge as one (unknown) native command.
import { bridge } from "./bridge";
import { errorFacilities } from "./page";

const vault = errorFacilities().vault;
const summary = () => {
  const s = vault.error_snapshot();
  return { total: s.total, codes: s.recent.map((r) => r.code), origins: s.recent.map((r) => r.origin) };
};
const read_back = summary();
vault.record_error("vault.check", new Error("VAULT_CHECK_RECORDED"));
bridge()
  .invoke("vault_check_report", { read_back, after: summary() })
  .catch(() => undefined);
