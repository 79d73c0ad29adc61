// The genome digest a living creature's steps carry, over the built engine and
// the mind's real units: its body's tones wander and suck the colours it sees,
// but every step names the DNA the world pinned at its birth.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';
import { genome_hash, genome_of } from './simulation/genome.js';
import { serve_mind_units, woken_being } from './test-mind.js';

type Rec = Record<string, any>;
(globalThis as Rec).localStorage = null;
const GENOME = JSON.parse(readFileSync(fileURLToPath(new URL('../test/genome.json', import.meta.url)), 'utf8'));

beforeAll(serve_mind_units);

describe('the step\'s DNA', () => {
  it('stays the birth\'s while the living body\'s colours wander', async () => {
    const born = await genome_hash(GENOME);
    const { conversation, step, fatal } = await woken_being('5c'.repeat(32));
    const digest = async (inheritance: unknown) => genome_hash(genome_of(inheritance));
    expect(await digest(await conversation.ask('inheritance'))).toBe(born);
    const seen = { light: 0.7, motion: 0.4, hue_x: 0.5, hue_y: -0.5, colors: [{ hue: 120, saturation: 0.9, lightness: 0.5, weight: 1 }] };
    const digests: string[] = [];
    let body: Rec = {};
    for (let k = 0; k < 12; k++) {
      const { answer } = await step((at) => ({ inputs: [{ act: 'see', value: { ...seen, at } }], observations: [] }));
      digests.push(await digest(answer.inheritance));
      body = (typeof answer.inheritance === 'string' ? JSON.parse(answer.inheritance) : answer.inheritance).body;
    }
    // The phenotype moved: otherwise this test would prove nothing.
    expect(body.tones).not.toEqual(GENOME.expressed.tones);
    expect(new Set(digests)).toEqual(new Set([born]));
    expect(fatal).toEqual([]);
  }, 120000);
});
