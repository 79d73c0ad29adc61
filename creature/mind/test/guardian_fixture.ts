// A creature's core with the guardian, over a re-openable in-memory store.
import { readFileSync } from 'node:fs';
import { MemoryAdapter, node_crypto, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { LIBRARIES, PARTS, unit_text } from './units_fixture.js';
import { bind_unit, creature_of, module_of } from '../src/kit/unit.js';
import type { CryptoLike } from '../src/kit/random.js';

const STANDIN = readFileSync(new URL('./units/standin-step.qvl', import.meta.url), 'utf8');
const PROBE = readFileSync(new URL('./units/guardian-probe.qvl', import.meta.url), 'utf8');
export const probe = () => published.get('__brindlow_probe') as Guardian;
export type Guardian = Record<string, (...a: any[]) => any>;

function declare(c: { engine: unknown; session: { unit: (t: string) => unknown }; key: string }, standin: boolean) {
  for (const lib of LIBRARIES) c.session.unit(bind_unit(unit_text(lib), c.key));
  // The step's part is replaced whole, so no routine lives in two parts.
  const table = creature_of(PARTS.map((p) => module_of(standin && p === 'step' ? STANDIN : unit_text(p))));
  (module_of(bind_unit(unit_text('creature'), c.key)) as (q: unknown, r: unknown) => void)(c.engine, table);
  c.session.unit(bind_unit(unit_text('life'), c.key));
  c.session.unit(bind_unit(PROBE, c.key));
  return published.get('__brindlow') as Guardian;
}

export async function guardian_core(options: { adapter?: MemoryAdapter; crypto?: CryptoLike; standin?: boolean } = {}) {
  const adapter = options.adapter ?? new MemoryAdapter();
  const crypto = options.crypto ?? node_crypto;
  const standin = options.standin ?? true;
  const core = await stored_core(adapter, crypto);
  type Life = { g: Guardian; flush: () => Promise<void>; adapter: MemoryAdapter; reopen: (c?: CryptoLike) => Promise<Life> };
  const wrap = (c: { engine: unknown; session: any; key: string }): Life => ({
    g: declare(c, standin), flush: () => c.session.__database.__flush() as Promise<void>, adapter,
    reopen: async (again: CryptoLike = crypto) => wrap(await core.reopen(adapter, again)),
  });
  return wrap(core);
}
