import { readFileSync } from 'node:fs';
import { MemoryAdapter, published } from './fixtures.js';
import { stored_core } from './core_fixture.js';
import { bind_unit } from '../src/kit/unit.js';
import { unit_text } from './units_fixture.js';

const PROBE = readFileSync(new URL('./units/probe.qvl', import.meta.url), 'utf8');
type Probe = (op: string, arg?: unknown) => any;

export async function probe_core(adapter = new MemoryAdapter()) {
  const declare = (c: Awaited<ReturnType<typeof stored_core>>) => {
    c.session.unit(bind_unit(unit_text('state'), c.key));
    c.session.unit(bind_unit(unit_text('numeric-matrix'), c.key));
    c.session.unit(bind_unit(PROBE, c.key));
    const run = published.get('__brindlow_probe')!.run as Probe;
    return {
      ...c, run, adapter,
      flush: () => c.session.__database.__flush() as Promise<void>,
      parts: () => c.session.__database.__snapshot().__parts as Record<string, string>,
    };
  };
  const core = await stored_core(adapter);
  return { ...declare(core), reopen: async () => declare(await core.reopen(adapter)) };
}

// Keys added and removed between two snapshots.
export function diff(before: Record<string, string>, after: Record<string, string>) {
  const added = Object.keys(after).filter((k) => !(k in before));
  const removed = Object.keys(before).filter((k) => !(k in after));
  const changed = Object.keys(after).filter((k) => k in before && before[k] !== after[k]);
  return { added, removed, changed };
}
