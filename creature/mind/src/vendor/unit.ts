// Page module vendor/unit: binding and running units, sessions, scope storage.
import { page_crypto } from '../kit/random.js';

page_crypto();

export { bind_unit, checked_key, creature_of, module_of, open_session, remember_key, run_unit, session } from '../kit/unit.js';
export { Scope, namespace_of } from '../storage/scope.js';
export { pack, unpack } from '../kit/pack.js';
