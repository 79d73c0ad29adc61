// A being for the step's tests. Until the organs' library lands, its organism
// advance and projection are stand-ins that record what the step handed them.
import { MemoryAdapter, node_crypto, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { bind_unit, creature_of, module_of } from '../src/kit/unit.js';
import { LIBRARIES, PARTS, unit_text } from './units_fixture.js';
import { readFileSync } from 'node:fs';
// @ts-expect-error a plain module of the tools
import { organism_standin } from '../tools/organism_standin.mjs';

const HARNESS = readFileSync(new URL('./units/harness.qvl', import.meta.url), 'utf8');
export const organism_text = (refuse_from_ms = Infinity): string => organism_standin(unit_text('organism'), refuse_from_ms);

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
