// A core's scope kept through the page's database and a host that behaves
// like the client's database route: commit, publish, reopen from the host.
import { describe, expect, it } from 'vitest';
import { bind_unit } from '../../mind/src/kit/unit.js';
import { ancestral_session, key_tag, node_crypto, published, start, world } from '../../mind/test/fixtures.js';
import { open_database, type Database } from './database.js';
import { FakeHost, FakeStorage } from './fakes.js';

const TOY = `module.exports = function (quorvel) {
  quorvel\`<api_key>\`
    .lib\`page_toy\`
    .type\`tally :: record\`
      .scope\`database\`
      .has\`count:0 notes:<text>\`
      .can\`add(note:text*)[numeric]\`(o => {
        count.set(count.get + 1)
        notes.add(note)
        return count.get
      })
    .bean\`shelf :: unique\`
      .scope\`database\`
      .has\`current:tally turns:0\`
      .can\`take(note:text*)[numeric]\`(o => {
        turns.set(turns.get + 1)
        if (!current.ready) current.set(tally.up())
        return current.get.add(note)
      })
    .bean\`door :: main\`
      .override\`begin\`(x => { publish('__brindlow_pagetoy', ['take', 'state']) })
      .can\`take(note:text*)[numeric]\`(o => shelf.take(note))
      .can\`state[native]\`(o => shelf.snapshot)
    ()
}`;

async function toy_core() {
  const { session } = await ancestral_session();
  const passport = session.passport('egg_page_toy');
  const born = session.reproduce(passport.identifier, passport.code, false, null, { being: 'egg_page_toy', born_at: '2026-01-01T00:00:00.000Z' });
  return async (db: Database) => {
    const engine = await start(world().child, passport.code, node_crypto, db.adapter,
      { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } });
    const session = engine(key_tag(born.key));
    session.unit(bind_unit(TOY, born.key));
    return { session, toy: published.get('__brindlow_pagetoy')! };
  };
}

describe.each(['mirror', 'memory'])('a toy unit kept through the page database (%s)', (mode) => {
  it('flushes, reopens from what the host holds and reads the same state', async () => {
    const host = new FakeHost();
    const storage = mode === 'mirror' ? new FakeStorage() : null;
    const wake = await toy_core();

    const first = await open_database(host.state(), host.put, { storage, mirror_key: 'life' });
    expect(first.usage().mode).toBe(mode);
    const one = await wake(first);
    expect(one.toy.take('a')).toBe(1);
    expect(one.toy.take('b')).toBe(2);
    await one.session.__database.__flush();
    await first.settled();
    one.toy.take('c');
    await one.session.__database.__flush();
    await first.close();

    expect(host.sent.length).toBeGreaterThanOrEqual(2);
    expect(host.sent.slice(1).every((w) => Array.isArray(w.changes) && w.records === undefined)).toBe(true);
    expect(host.records.every(([k]) => k.startsWith('quorvel.storage.v2:'))).toBe(true);
    expect(host.records.filter(([k]) => k.endsWith(':head'))).toHaveLength(1);

    const second = await open_database(host.state(), host.put, { storage, mirror_key: 'life' });
    const two = await wake(second);
    expect(two.toy.state()).toMatchObject({ turns: 3, current: { count: 3, notes: ['a', 'b', 'c'] } });
    expect(two.toy.take('d')).toBe(4);
    await two.session.__database.__flush();
    await second.close();

    const third = await open_database(host.state(), host.put, { storage });
    const three = await wake(third);
    expect(three.toy.state()).toMatchObject({ turns: 4, current: { count: 4 } });
    await third.close();
  });
});
