// Entry of the engine bundle. The bundle is the text
// "module.exports = (function quorvel_core() {...})();", so the engine
// rebuilds its own exact text from the wrapper function.
import { make_create_engine } from './engine/engine.js';

declare const __QUORVEL_BUILD__: { anchor: Record<string, unknown>; child: string | null };

export function start(wrapper: (...a: unknown[]) => unknown) {
  const self_source = 'module.exports = (' + Function.prototype.toString.call(wrapper) + ')();';
  const child_source = __QUORVEL_BUILD__.child ?? self_source;
  return make_create_engine({ anchor: __QUORVEL_BUILD__.anchor, self_source, child_source });
}
