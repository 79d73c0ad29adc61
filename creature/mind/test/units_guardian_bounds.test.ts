// What the guardian keeps for the worker: log lines up to a bound until they are
// taken, and the residence's slots, which null only reads and false empties.
import { describe, expect, it } from 'vitest';
import { code_of } from './fixtures.js';
import { guardian_core } from './guardian_fixture.js';

const ID = 'guarda-1';
const T0 = Date.UTC(2026, 2, 1, 8);
const BYTES = Array.from({ length: 632 }, (_, i) => (i * 13) % 256);

describe('the guardian log', () => {
  it('keeps only the newest 256 lines nobody took', async () => {
    const { g } = await guardian_core({ standin: false });
    // "vida pronta" is the oldest line and is dropped first.
    g.conceive(ID, T0, BYTES, null, null);
    for (let i = 0; i < 300; i++) {
      try {
        g.live({ times: [T0 + 1000, 'later-' + i] });
      } catch (e) {
        expect(code_of(e)).toBe('BRINDLOW_PLAN_INPUT');
      }
    }
    const lines = g.log();
    expect(lines).toHaveLength(256);
    expect(lines.every((l: string) => l.startsWith('[brindlow] live falhou em guarda-1 '))).toBe(true);
    expect(g.log()).toEqual([]);
  });
});

describe('the residence slots', () => {
  const table: Array<[string, unknown, unknown]> = [
    ['a value is stored', { transfer_id: 'tr_1' }, { transfer_id: 'tr_1' }],
    ['null only reads', null, { transfer_id: 'tr_1' }],
    ['a second value replaces the first', { transfer_id: 'tr_2' }, { transfer_id: 'tr_2' }],
    ['false empties the slot', false, null],
    ['null reads the empty slot', null, null],
  ];
  it('answers each slot in turn, and keeps what it answered across a wake', async () => {
    const c = await guardian_core();
    c.g.conceive(ID, T0, BYTES, null, null);
    for (const op of ['transfer_packet', 'summon']) {
      for (const [step, value, want] of table) expect([op, step, c.g[op](value)]).toEqual([op, step, want]);
    }
    c.g.transfer_packet({ transfer_id: 'tr_3' });
    c.g.transfer_packet(false);
    c.g.summon({ kept: 1 });
    await c.flush();
    const again = await c.reopen();
    expect(again.g.restore(ID)).toBe(true);
    expect([again.g.transfer_packet(null), again.g.summon(null)]).toEqual([null, { kept: 1 }]);
  });
});
