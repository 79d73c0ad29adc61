// What the creature hears, from the frame to its own senses: the page's being
// service over the built engine and the mind's real units, reached through
// the conversation as the living page's worker is.
import { beforeAll, describe, expect, it } from 'vitest';
import { serve_mind_units, woken_being } from './test-mind.js';

type Rec = Record<string, any>;
(globalThis as Rec).localStorage = null;

async function hatched_being(seed: string) {
  const { conversation, step, fatal } = await woken_being(seed);
  const live = (heard: Rec[] = [], sung: Rec[] = []) =>
    step((at) => ({ heard: heard.map((s) => ({ ...s, clock_ms: at - 40 })), sung, observations: [] }));
  const senses = async () => ((await conversation.ask('keep')) as Rec).senses ?? {};
  return { live, senses, fatal };
}

beforeAll(serve_mind_units);

describe('the creature hears', () => {
  const chroma = Array.from({ length: 12 }, (_, c) => (c === 9 ? 1 : 0));
  const tone = { mic: 1, source: 'microphone', origin: 'mic-a', musical: true, after: 0, attack: 0.01, length: 0.12, gain: 0.6, pitch: 0.4,
    pan: 0, phase: 0, voiced: 0.9, chroma, bright: 0.5, last: false, span: 0, age: 0.06 };

  it('a tone in the room reaches its hearing and its melody at the step\'s instant; its own grain damps what it hears', async () => {
    const { live, senses, fatal } = await hatched_being('6b'.repeat(32));
    await live();
    const { at, answer } = await live([tone]);
    // The mind's perception let the tone through to expression.
    expect(answer.sensed.express).toHaveLength(1);
    let s = await senses();
    expect(s.hearing).toMatchObject({ at, hold: 600 });
    expect(s.hearing.values[0]).toBeCloseTo(0.6, 12);
    expect(s.hearing.values[2]).toBeCloseTo(0.9, 12);
    // A first note: no leap against its own reference, timed as the first.
    expect(s.melody).toMatchObject({ at, own: 0 });
    expect(s.melody.values).toEqual([0, 1, 1, 0.9]);

    // The same tone while a grain of its own (gain 0.25) sounds: the ear closes to 0.65.
    const next = await live([{ ...tone, pitch: 0.41, age: 0.02 }], [{ at: 1, length: 0.2, gain: 0.25 }]);
    s = await senses();
    expect(s.hearing.at).toBe(next.at);
    expect(s.hearing.values[0]).toBeCloseTo(0.6 * 0.65, 12);
    expect(s.melody.own).toBe(0.5);
    expect(fatal).toEqual([]);
  });
});
