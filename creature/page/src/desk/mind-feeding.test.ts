// The feeding decision from the creature's own program: the page's being
// service over the built engine and the mind's real units, reached through
// the conversation as the living page's worker is, and the living organ
// between it and a scripted shell desk.
import { beforeAll, describe, expect, it } from 'vitest';
import { living_organs } from '../living-organs.js';
import { serve_mind_units, test_timers as timers, woken_being as woken } from '../test-mind.js';
import { cap, scripted_desk } from '../../test/feeding-mind/desk.js';

type Rec = Record<string, any>;
(globalThis as Rec).localStorage = null;

const TOKEN = 'ab'.repeat(16);

// A being of the scripted world, woken in the worker; each step confirmed by
// the world lets it live and, once hatched, be touched.
async function woken_being(seed: string) {
  const { conversation, step, fatal } = await woken(seed);
  const live = async (stage: 'egg' | 'being') =>
    (await step((at) => ({ receipt: { stage, hatched_at: stage === 'being' ? at : null } }))).answer;
  return { conversation, live, fatal };
}

// Waits for a state the page reaches by itself (events, never a fixed time).
async function until(test: () => boolean) {
  while (!test()) await new Promise((r) => setTimeout(r, 5));
}

// The living organ on that mind, with a shell desk that eats whatever it is asked to.
function organ_on(conversation: { ask(act: string, ...a: unknown[]): Promise<unknown> }) {
  const desk = scripted_desk([{ capability: cap(1), state: 'eligible' }, { capability: cap(2), state: 'rejected', code: 'protected' }], 0.4);
  const posted = desk.posted;
  const shown: Rec[] = [];
  const asked: Rec[] = [];
  const organs = living_organs({
    canvas: null,
    feeding_channel: desk.channel,
    timers: timers(),
    shell: () => {},
    conductor: () => ({
      life: { awake: true, asleep: false, simulation_confirmed: true },
      workers: {
        has_life: true,
        ask: async (act: string, ...a: unknown[]) => {
          asked.push(a[0] as Rec);
          return conversation.ask(act, ...a);
        },
      },
    }),
  });
  organs.field.organism = (o) => { shown.push(o as Rec); };
  // The native drop of two files, announced as the window's drag-drop does.
  const drop = async () => {
    organs.feeding.drop(null, { x: 0.3, y: -0.2 });
    desk.announce(TOKEN, 2);
    await until(() => posted.some((p) => p.op === 'feeding_begin'));
    await (organs.feeding as unknown as { settled(): Promise<void> }).settled();
  };
  return { organs, posted, shown, asked, drop, ready: () => until(() => organs.feeding.ready()) };
}

beforeAll(serve_mind_units);

describe('the mind decides what the page eats', () => {
  it('a hatched, awake being eats the eligible file, and its mouth chews what the desk deleted', async () => {
    const { conversation, live, fatal } = await woken_being('5a'.repeat(32));
    expect(((await live('being')) as Rec).lived).toBeTruthy();
    const o = organ_on(conversation);
    await o.ready();
    expect(o.organs.feeding.hover(true)).toBe(true);
    await o.drop();
    const ops = o.posted.map((p) => p.op);
    expect(ops).toEqual(['feeding_probe', 'feeding_begin', 'feeding_commit']);
    expect(o.posted[2]).toEqual({ op: 'feeding_commit', session: 'meal-1', capabilities: [cap(1)] });
    // The receipt's answer may come after the drop ended.
    await until(() => o.shown.length === 5);
    // The drop ends the hover before the begin.
    expect(o.asked.map((a) => a.kind)).toEqual(['hover', 'hover', 'begin', 'commit', 'receipt']);
    expect(o.asked[2]).toEqual({ kind: 'begin', session: 'meal-1', eligible: 1, rejected: 1, fx: 0.3, fy: -0.2 });
    // What the mind answered at each turn, read from its own organism.
    expect(o.shown.map((s) => s.mouth?.phase)).toEqual(['hover', 'idle', 'awaiting', 'awaiting', 'chewing']);
    expect(o.shown[2].mouth).toMatchObject({ x: 0.3, y: -0.2 });
    // One file in the gut, its mass from the desk's count and hint.
    expect(o.shown[4].digestion).toMatchObject({ files: 1, total_files: 1 });
    expect(o.shown[4].digestion.reserve_mass).toBeCloseTo(1 * 0.045 + 0.4 * 0.15, 12);
    expect(fatal).toEqual([]);
    // The next world step's form is opened for the page: numbers, and the organism chewing the meal.
    const stepped = (await live('being')) as Rec;
    const form = stepped.lived.form;
    expect(form.grain).toBeUndefined();
    expect(Array.isArray(form.flow) && form.flow.every((v: unknown) => typeof v === 'number' && Number.isFinite(v))).toBe(true);
    expect(form.organism.mouth.phase).toBe('chewing');
    expect(form.organism.digestion.files).toBe(1);
  });

  it('an egg refuses to eat: the page cancels the drop and nothing is committed', async () => {
    const { conversation, live, fatal } = await woken_being('c3'.repeat(32));
    await live('egg');
    const o = organ_on(conversation);
    await o.ready();
    await o.drop();
    expect(o.posted.map((p) => p.op)).toEqual(['feeding_probe', 'feeding_begin', 'feeding_cancel']);
    expect(o.posted[2]).toEqual({ op: 'feeding_cancel', session: 'meal-1' });
    expect(o.asked.map((a) => a.kind)).toEqual(['begin', 'cancel']);
    expect(o.asked.at(-1)).toMatchObject({ code: 'expired' });
    expect(o.shown[0].mouth?.phase).toBe('rejected');
    expect(fatal).toEqual([]);
  });
});
