// Declares the creature's units into a stored child core in their fixed order.
import { readFileSync } from 'node:fs';
import { MemoryAdapter, node_crypto, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { bind_unit, creature_of, module_of } from '../src/kit/unit.js';
import type { CryptoLike } from '../src/kit/random.js';

const dir = new URL('../units/', import.meta.url);
export const unit_text = (name: string) => readFileSync(new URL(name + '.qvl', dir), 'utf8');
export const LIBRARIES = ['state', 'numeric-matrix', 'acts', 'organism', 'migrate'];
export const PARTS = ['birth', 'memory', 'senses', 'step', 'growth', 'habit', 'perception', 'music', 'music-codec', 'space'];
const HARNESS = readFileSync(new URL('./units/harness.qvl', import.meta.url), 'utf8');

// `host` rewrites a part's text to stand for a host that lacks a facility.
export type HostEdit = (part: string, text: string) => string;

export function declare_creature(engine: unknown, session: { unit: (t: string) => unknown }, key: string, extra: string[] = [],
  host: HostEdit = (_p, t) => t) {
  for (const lib of LIBRARIES) session.unit(bind_unit(unit_text(lib), key));
  const table = creature_of(PARTS.map((p) => module_of(host(p, unit_text(p)))));
  const creature = module_of(bind_unit(unit_text('creature'), key)) as (q: unknown, r: unknown) => void;
  creature(engine, table);
  session.unit(bind_unit(HARNESS, key));
  for (const u of extra) session.unit(bind_unit(u, key));
}

export type Door = { make(name: string): boolean; call(op: string, arg?: string): any; present(): boolean };

export async function creature_core(adapter: MemoryAdapter | null = new MemoryAdapter(), crypto: CryptoLike = node_crypto, host?: HostEdit) {
  const core = await stored_core(adapter, crypto);
  const declare = (c: typeof core | Awaited<ReturnType<typeof core.reopen>>) => {
    declare_creature(c.engine, c.session, c.key, [], host);
    return published.get('__brindlow_test') as unknown as Door;
  };
  const door = declare(core);
  return {
    ...core, door, adapter,
    flush: () => core.session.__database.__flush() as Promise<void>,
    parts: () => core.session.__database.__snapshot().__parts as Record<string, string>,
    reopen: async (c: CryptoLike = crypto) => {
      const again = await core.reopen(adapter, c);
      const d = declare(again);
      return { ...again, door: d, flush: () => again.session.__database.__flush() as Promise<void>,
        parts: () => again.session.__database.__snapshot().__parts as Record<string, string> };
    },
  };
}
