// A being for the step's tests. Until the organs' library lands, its organism
// advance and projection are stand-ins that record what the step handed them.
import { MemoryAdapter, node_crypto, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { bind_unit, creature_of, module_of } from '../src/kit/unit.js';
import { LIBRARIES, PARTS, unit_text } from './units_fixture.js';
import { readFileSync } from 'node:fs';

const HARNESS = readFileSync(new URL('./units/harness.qvl', import.meta.url), 'utf8');
const PENDING_ADVANCE = ".can`advance(elapsed:numeric* fatigue:numeric* dice:numeric* resting:flag*)`(o => bad('BRINDLOW_UNIT_PENDING'))";
const PENDING_PROJECTION = ".can`projection[native]`(o => bad('BRINDLOW_UNIT_PENDING'))\n    ()";

// The stand-in keeps its act in the organism's own fields: laying_due > laying_done is a laying act,
// pending_feeding a feeding act; each advance adds to active_ms.
export function organism_text(refuse_from_ms = Infinity): string {
  let text = unit_text('organism');
  if (text.includes(PENDING_ADVANCE)) {
    text = text.replace(PENDING_ADVANCE, ".can`advance(elapsed:numeric* fatigue:numeric* dice:numeric* resting:flag*)`(o => { "
      + (isFinite(refuse_from_ms) ? `if (active_ms.get >= ${refuse_from_ms}) bad('BRINDLOW_TEST_ORGAN'); ` : '') + 'active_ms.set(active_ms.get + elapsed) })');
  }
  const last = text.lastIndexOf(PENDING_PROJECTION);
  if (last >= 0) {
    text = text.slice(0, last) + ".can`projection[native]`(o => ({ matter: 'liquid', digestion: {}, mouth: { opening: 0, phase: 'idle', phase_ms: 0, x: 0.3, y: 0 - 0.4 },\n"
      + "        gesture: laying_due.get > laying_done.get ? { active: true, kind: 'laying', strain: 0.5, amplitude: 0.04 }\n"
      + "          : (pending_feeding.yes ? { active: true, kind: 'feeding', strain: 1, amplitude: 0.05 } : { active: false, kind: '', strain: 0, amplitude: 0 }) }))\n    ()" + text.slice(last + PENDING_PROJECTION.length);
  }
  return text;
}

export async function step_core(adapter: MemoryAdapter | null = new MemoryAdapter(), refuse_from_ms = Infinity) {
  const core = await stored_core(adapter, node_crypto);
  for (const lib of LIBRARIES) core.session.unit(bind_unit(lib === 'organism' ? organism_text(refuse_from_ms) : unit_text(lib), core.key));
  const table = creature_of(PARTS.map((p) => module_of(unit_text(p))));
  const creature = module_of(bind_unit(unit_text('creature'), core.key)) as (q: unknown, r: unknown) => void;
  creature(core.engine, table);
  core.session.unit(bind_unit(HARNESS, core.key));
  const door = published.get('__brindlow_test') as unknown as { make(n: string): boolean; call(op: string, arg?: string): any };
  return { ...core, door, flush: () => core.session.__database.__flush() as Promise<void> };
}
