// A being for the step's tests, on the creature's own organs. A test that needs an
// organ to refuse mid-plan gets an organism whose advance refuses past a lived time.
import { MemoryAdapter, node_crypto, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { bind_unit, creature_of, module_of } from '../src/kit/unit.js';
import { LIBRARIES, PARTS, unit_text } from './units_fixture.js';
import { readFileSync } from 'node:fs';

const HARNESS = readFileSync(new URL('./units/harness.qvl', import.meta.url), 'utf8');
const ADVANCE = '.can`advance(elapsed:numeric* fatigue:numeric* dice:numeric* resting:flag*)`(o => {\n';
export function organism_text(refuse_from_ms = Infinity): string {
  const text = unit_text('organism');
  if (!Number.isFinite(refuse_from_ms)) return text;
  const at = text.indexOf(ADVANCE);
  if (at < 0) throw new Error('the organism has no advance to make refuse');
  const end = at + ADVANCE.length;
  return text.slice(0, end) + `        if (active_ms.get >= ${refuse_from_ms}) bad('BRINDLOW_TEST_ORGAN')\n` + text.slice(end);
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
