// The nursery's refusals over a scripted world: each case starts from a
// journal and a listing, makes one tick or claim, and shows the code or
// readiness it ends with, whether the claim stayed, and what reached the world.
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { world_code } from './codes.js';
import { create_nursery, egg_invitation, MAX_PARTS, NURSERY_SCHEMA, PART_CHARS, type Local } from './nursery.js';
import { memory_slot } from './world-fixture.js';

type Rec = Record<string, any>;

const W = 'a'.repeat(128);
const CLAIMED = 'egg_' + '1'.repeat(64);
const MINE = 'egg_' + '2'.repeat(64);
const SECRET = 'c'.repeat(64);
const RULES = { care_hatch_ms: 1000, brood_earliest_active_ms: 1000, brood_latest_active_ms: 1000, eggs_per_brood: 2 };
const sha = (t: string) => createHash('sha512').update(t).digest('hex');
const refused = (code: string) => () => { throw new Error(code); };

// The claimed egg as inspect answers it, its delivery ready with the snapshot's digest and part count.
const ready = (snapshot: string, part_count = 1, stage = 'egg') => ({
  being_id: CLAIMED, simulation_hash: W, stage, issued_at: 5, delivery: { status: 'ready', snapshot_id: sha(snapshot), part_count },
});
// An egg borne here whose delivery to its claimant is pending.
const pending_life = { being_id: MINE, simulation_hash: W, stage: 'egg', brood_id: 'b', delivery: { status: 'pending', transfer_id: 'tr_1' } };
const mine = (packet: Rec | null = null) => ({ [MINE]: {
  life: pending_life, born: { core: { being: MINE }, genome: null }, secret: SECRET, prepared: true, invited: true, packet, landed: false, picked: false,
} });

interface Case {
  eggs?: Rec[];
  incoming?: Rec | null;
  stored?: Rec;
  answers?: Record<string, (id: string, data: Rec) => unknown>;
  run?: Record<string, (...a: unknown[]) => unknown>;
  local?: Local | null;
  claim?: string;
  // the code of the refusal, or the readiness of the tick
  want: string;
  kept: boolean;
  sent?: string[];
  // the code written to the log for a claim ended here
  logged?: string;
}

const claim = { simulation_hash: W, being_id: CLAIMED, claim_secret: SECRET };
// The claimed egg in the listing already has its delivery: no claim is sent again.
const delivered = [{ being_id: CLAIMED, simulation_hash: W, stage: 'egg', delivery: { status: 'ready' } }];
const receiving = (snapshot: string, parts: unknown[], part_count = parts.length, extra: Partial<Case> = {}): Case => ({
  eggs: delivered, incoming: claim,
  answers: { inspect: () => ({ life: ready(snapshot, part_count) }), receive: (_id, d) => parts[d.part_index] },
  want: '', kept: true, ...extra,
});
const JSON_SNAPSHOT = '{"v":"x"}';
const part = (text: string, part_count = 1) => ({ part: text, part_count });

const cases: Record<string, Case> = {
  'a part outside printable ASCII': { ...receiving('é', [part('é')]), want: 'BRINDLOW_SIMULATION_PART' },
  'a part naming another part count': { ...receiving('ab', [part('a', 2), part('b', 3)]), want: 'BRINDLOW_SIMULATION_PART' },
  'an empty part': { ...receiving('', [part('')]), want: 'BRINDLOW_SIMULATION_PART' },
  'a part over 163,840 characters': { ...receiving('x'.repeat(PART_CHARS + 1), [part('x'.repeat(PART_CHARS + 1))]), want: 'BRINDLOW_SIMULATION_PART' },
  'parts joined to another digest': { ...receiving(JSON_SNAPSHOT, [part('{"v":"y"}')]), want: 'BRINDLOW_SIMULATION_DELIVERY_HASH' },
  'a delivery of 513 parts': { ...receiving(JSON_SNAPSHOT, [], MAX_PARTS + 1), want: 'BRINDLOW_SIMULATION_DELIVERY' },
  'a claimed egg that rotted': {
    eggs: delivered, incoming: claim, answers: { inspect: () => ({ life: ready(JSON_SNAPSHOT, 1, 'rotten') }) },
    want: 'BRINDLOW_SIMULATION_ROTTEN', kept: false,
  },
  // A snapshot that can never be opened ends the claim, and the tick goes on to this device's own deliveries.
  'a snapshot that is not JSON': {
    ...receiving('{"v":', [part('{"v":')]), eggs: [...delivered, pending_life], stored: mine(),
    run: { deliver_egg: () => ({ v: 'p' }) }, want: 'no_core', kept: false, sent: ['inspect', 'receive', 'deliver'], logged: 'BRINDLOW_SIMULATION_DELIVERY',
  },
  'a packet the receiving worker refuses': {
    ...receiving(JSON_SNAPSHOT, [part(JSON_SNAPSHOT)]), eggs: [...delivered, pending_life], stored: mine(),
    run: { receive_egg: refused('receive_egg: IDENTITY_TRANSFER_SIGNATURE'), deliver_egg: () => ({ v: 'p' }) },
    want: 'no_core', kept: false, sent: ['inspect', 'receive', 'deliver'], logged: 'IDENTITY_TRANSFER_SIGNATURE',
  },
  'a receiving worker that timed out': {
    ...receiving(JSON_SNAPSHOT, [part(JSON_SNAPSHOT)]), run: { receive_egg: refused('BRINDLOW_THREAD_TIMEOUT:receive_egg') },
    want: 'BRINDLOW_THREAD_TIMEOUT', kept: true,
  },
  'a claim while a creature lives here': {
    local: { core: { being: MINE }, life: null, inheritance: null }, claim: egg_invitation(W, CLAIMED, SECRET),
    want: 'BRINDLOW_DESTINATION_OCCUPIED', kept: false, sent: [],
  },
  'a claim while another claim waits': {
    incoming: { ...claim, being_id: MINE }, claim: egg_invitation(W, CLAIMED, SECRET), want: 'BRINDLOW_DESTINATION_OCCUPIED', kept: true, sent: [],
  },
  'an invitation that does not parse': { claim: 'quorvel:brindlow:egg:v1:nonsense', want: 'BRINDLOW_SIMULATION_INVITATION', kept: false, sent: [] },
  'an invitation of another world': { claim: egg_invitation('b'.repeat(128), CLAIMED, SECRET), want: 'BRINDLOW_SIMULATION_EDITION', kept: false, sent: [] },
  'a claim the world refuses for good': {
    claim: egg_invitation(W, CLAIMED, SECRET), answers: { claim: refused('BRINDLOW_RUNTIME_UNAVAILABLE:brindlow_simulation_owner') },
    want: 'BRINDLOW_SIMULATION_OWNER', kept: false, sent: ['claim'],
  },
  'a claim whose answer was lost': {
    claim: egg_invitation(W, CLAIMED, SECRET), answers: { claim: refused('BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken') },
    want: 'BRINDLOW_RUNTIME_UNAVAILABLE', kept: true, sent: ['claim'],
  },
  'a packet over 512 parts': {
    eggs: [pending_life], stored: mine(), run: { deliver_egg: () => ({ pad: 'x'.repeat(MAX_PARTS * PART_CHARS) }) },
    want: 'BRINDLOW_SIMULATION_DELIVERY_LIMIT', kept: false, sent: [],
  },
  'a stored packet of another transfer': {
    eggs: [pending_life], stored: mine({ snapshot: '{}', snapshot_id: sha('{}'), transfer_id: 'tr_0' }),
    want: 'BRINDLOW_SIMULATION_DELIVERY_CONFLICT', kept: false, sent: [],
  },
  'a local creature without a life': { local: { core: { being: MINE }, life: null, inheritance: null }, want: 'parent_missing', kept: false },
  'a local creature of another life': {
    eggs: [{ ...pending_life, being_id: CLAIMED }], local: { core: { being: MINE }, life: { being_id: CLAIMED, simulation_hash: W }, inheritance: null },
    want: 'parent_mismatch', kept: false,
  },
};

describe('the nursery refuses', () => {
  it.each(Object.entries(cases))('%s', async (_name, c) => {
    const sent: string[] = [];
    const logged: unknown[][] = [];
    const journal = memory_slot({ schema: NURSERY_SCHEMA, broods: {}, eggs: c.stored ?? {}, incoming: c.incoming ?? null });
    const nursery = create_nursery({
      simulation: {
        edition: { simulation_hash: W },
        catalog: async () => ({ eggs: structuredClone(c.eggs ?? []), simulation: { rules: RULES } }),
        command: async (op: string, id: string, data: Rec) => {
          sent.push(op);
          const answer = c.answers?.[op];
          if (!answer) return { life: null };
          return answer(id, data);
        },
      } as never,
      journal, ancestor: {}, local: () => c.local ?? null,
      run: async (act: string, ...args: unknown[]) => {
        if (!c.run?.[act]) throw new Error('unscripted ' + act);
        return c.run[act](...args);
      },
      activation: refused('not here'),
      log: (...line: unknown[]) => { logged.push(line); },
    });
    let got: string;
    try {
      const r = await (c.claim === undefined ? nursery.tick() : nursery.claim(c.claim));
      got = r.reason;
    } catch (e) {
      got = world_code(e) ?? (e as Error).message;
    }
    expect(got).toBe(c.want);
    const after = await journal.load();
    expect(after.incoming !== null).toBe(c.kept);
    if (c.sent) expect(sent).toEqual(c.sent);
    // A claim this device ends itself is written to the log with the egg and its code.
    expect(logged).toEqual(c.logged ? [['[Brindlow] egg claim refused:', CLAIMED, c.logged]] : []);
    // A packet that may not be sent is not stored either.
    if (c.want === 'BRINDLOW_SIMULATION_DELIVERY_LIMIT') expect(after.eggs[MINE].packet).toBeNull();
  });
});
