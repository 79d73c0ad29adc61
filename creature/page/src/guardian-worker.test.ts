// The being worker over the creature's own guardian on the built engine: a
// life moved twice in a row, and the guardian's lines on the worker's console.
import { randomBytes } from 'node:crypto';
import { beforeEach, describe, expect, it } from 'vitest';
import { device_keys } from '/vendor/artifact.js';
import { serve_mind_units, woken_being } from './test-mind.js';

type Rec = Record<string, any>;
(globalThis as Record<string, unknown>).localStorage = null;
beforeEach(() => {
  serve_mind_units();
  delete (globalThis as Record<string, unknown>).__brindlow;
});

const seed = () => randomBytes(32).toString('hex');

describe('moves of one life', () => {
  it('seals a second move with a new context once the first was activated', async () => {
    const { conversation, step, fatal } = await woken_being(seed(), { console: { log() {} } });
    await step();
    const recipient = device_keys(seed());
    const context_of = async (asked: Promise<unknown>) => ((await asked) as Rec)?.context ?? null;
    const moves: Array<[string, () => Promise<unknown>, unknown]> = [
      ['first move', () => context_of(conversation.ask('transfer', recipient, { transfer_id: 'tr_1', generation: 1 })), { transfer_id: 'tr_1', generation: 1 }],
      ['activated', async () => ((await conversation.ask('activate', { transfer_id: 'tr_1', generation: 2 })) as Rec).active, true],
      ['outbox emptied', () => conversation.ask('outbox'), null],
      ['second move', () => context_of(conversation.ask('transfer', recipient, { transfer_id: 'tr_2', generation: 3 })), { transfer_id: 'tr_2', generation: 3 }],
      ['outbox holds the second', () => context_of(conversation.ask('outbox')), { transfer_id: 'tr_2', generation: 3 }],
    ];
    for (const [name, act, want] of moves) {
      const got = await act().catch((e: Error) => ({ refused: e.message }));
      expect([name, got]).toEqual([name, want]);
    }
    expect(fatal).toEqual([]);
  });
});

describe('the guardian lines', () => {
  it('reach the worker console once each, prefixed, as the acts that said them end', async () => {
    const lines: string[] = [];
    const { step, fatal } = await woken_being(seed(), { console: { log: (...a: unknown[]) => { lines.push(a.join(' ')); } } });
    expect(lines).toEqual(['[brindlow] vida pronta']);
    await step();
    await step();
    expect(lines.filter((l) => l === '[brindlow] vida pronta')).toHaveLength(1);
    expect(lines.every((l) => l.startsWith('[brindlow] '))).toBe(true);
    expect(fatal).toEqual([]);
  });
});
