import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import {
  brood_threshold_ms, drawn_genome, egg_invitation, genome_hash, genome_of, offspring_genome, parse_egg_invitation, utf8_cuts, validate_genome,
} from './genome.js';

type Rec = Record<string, any>;
const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const DRAWN = Uint8Array.from({ length: 160 }, (_, i) => (i * 37 + 11) & 255);
// Bytes 127 and 128 at the first two choices: keep, then take the recessive.
const OFFSPRING = Uint8Array.from({ length: 32 }, (_, i) => (i === 0 ? 127 : i === 1 ? 128 : (i * 91 + 5) & 255));
const TEXT = 'ab€cd😀e' + 'ç'.repeat(5);

function close(a: unknown, b: unknown, path = ''): void {
  if (typeof a === 'number' && typeof b === 'number') {
    expect(Math.abs(a - b), path).toBeLessThan(1e-9);
    return;
  }
  if (a && typeof a === 'object') {
    expect(Object.keys(a as Rec), path).toEqual(Object.keys(b as Rec));
    for (const k of Object.keys(a as Rec)) close((a as Rec)[k], (b as Rec)[k], path + '.' + k);
    return;
  }
  expect(a, path).toEqual(b);
}

describe('genomes', () => {
  const reference = JSON.parse(execFileSync('python3', ['test/genome_vectors.py', hex(DRAWN), hex(OFFSPRING), TEXT, '4'], { encoding: 'utf8' }));

  it('draws a founder and chooses an offspring as the independent script does', async () => {
    const parent = drawn_genome(DRAWN);
    close(parent, reference.drawn);
    const child = offspring_genome(parent, OFFSPRING);
    close(child, reference.offspring);
    expect(child.expressed.tones[0][0]).toBe(parent.expressed.tones[0][0]);
    expect(child.expressed.tones[0][1]).toBe(parent.recessive.tones[0][1]);
    expect(child.recessive).toEqual(parent.expressed);
    expect(await genome_hash(child)).toMatch(/^[0-9a-f]{128}$/);
    expect(() => drawn_genome(DRAWN.slice(0, 139))).toThrow('BRINDLOW_GENOME_ENTROPY');
    expect(() => offspring_genome(parent, OFFSPRING.slice(1))).toThrow('BRINDLOW_GENOME_ENTROPY');
  });

  it('cuts UTF-8 bytes back to the first byte of a character', () => {
    const bytes = new TextEncoder().encode(TEXT);
    expect(utf8_cuts(bytes, 4)).toEqual(reference.cuts);
    expect(utf8_cuts(bytes, 4)[0]).toBe(2);
  });

  it('reads a memory, validates its canonical form and refuses what is not a genome', async () => {
    const g = drawn_genome(DRAWN);
    const memory = { identity: 'egg_1', stage: 'being', body: g.expressed, genetics: { recessive: g.recessive, pena_dna: null } };
    expect(genome_of(JSON.stringify(memory))).toEqual(g);
    expect(validate_genome(g)).toEqual(g);
    expect(await genome_hash(g)).toBe(await genome_hash(JSON.parse(JSON.stringify(g))));
    expect(() => validate_genome({ ...g, extra: 1 })).toThrow('BRINDLOW_GENOME_CANONICAL');
    expect(() => genome_of({ ...memory, stage: 'rotten' })).toThrow('BRINDLOW_GENOME_SOURCE');
    expect(() => genome_of({ ...memory, body: { ...g.expressed, gaps: 7 } })).toThrow('BRINDLOW_GENOME_GAPS');
    expect(() => genome_of({ ...memory, body: { ...g.expressed, tones: g.expressed.tones.slice(1) } })).toThrow('BRINDLOW_GENOME_BODY');
    expect(() => genome_of({ ...memory, genetics: { pena_dna: 'ABC' } })).toThrow('BRINDLOW_GENOME_PENA');
  });

  it('reads a world birth\'s expressed genes from its genetics, the body\'s only without them', async () => {
    const g = drawn_genome(DRAWN);
    // The living body: tones wandered, colours sucked, the feather carried beside the genes.
    const lived = { ...g.expressed, tones: g.expressed.tones.map(([u, d]) => [u + 0.25, d - 0.5]), saturation: g.expressed.saturation - 2,
      shine: g.expressed.shine + 0.5, pena: null };
    const cases: Array<[string, Rec, Rec]> = [
      ['a world birth', { body: lived, genetics: g }, g],
      ['no birth genome: the body', { body: lived, genetics: { recessive: g.recessive, pena_dna: null } },
        { ...g, expressed: { ...lived, pena: undefined } }],
      ['no genetics at all', { body: g.expressed }, { ...g, recessive: g.expressed }],
    ];
    for (const [what, memory, want] of cases) {
      const got = genome_of(JSON.stringify({ identity: 'egg_1', stage: 'being', ...memory }));
      expect(await genome_hash(got), what).toBe(await genome_hash(JSON.parse(JSON.stringify(want))));
    }
    expect(() => genome_of({ identity: 'egg_1', stage: 'being', body: lived, genetics: { ...g, expressed: { ...g.expressed, gaps: 9 } } }))
      .toThrow('BRINDLOW_GENOME_GAPS');
  });

  it('times broods on the Fibonacci schedule', () => {
    const e = 3.5 * 3600000;
    const rules = { brood_schedule: 'fibonacci', brood_earliest_active_ms: e };
    expect([1, 2, 3, 4, 5].map((n) => brood_threshold_ms(rules, n) / 3600000)).toEqual([3.5, 7, 14, 24.5, 42]);
    expect(brood_threshold_ms({ brood_schedule: 'linear', brood_earliest_active_ms: e }, 3)).toBe(3 * e);
    expect(brood_threshold_ms(rules, 200)).toBe(Infinity);
  });

  it('writes and parses invitations', () => {
    const text = egg_invitation('a'.repeat(128), 'egg_' + 'b'.repeat(64), 'c'.repeat(64));
    expect(parse_egg_invitation('  ' + text + '\n')).toEqual({ simulation_hash: 'a'.repeat(128), being_id: 'egg_' + 'b'.repeat(64), claim_secret: 'c'.repeat(64) });
    for (const bad of [text.slice(1), text + 'd', text.toUpperCase(), 42]) expect(() => parse_egg_invitation(bad)).toThrow('BRINDLOW_SIMULATION_INVITATION');
  });
});
