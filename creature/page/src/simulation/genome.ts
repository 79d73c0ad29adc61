// The inheritable body genes of a creature, their digest, the draw of a
// founder's genome from entropy and the choice of an offspring's genes.
export const GENOME_SCHEMA = 'quorvel.brindlow.genome.v1';
export const CURVES = ['classic', 'sigmoid', 'wave', 'loop'] as const;
const SHAPE = ['saturation', 'thickness', 'bend', 'speed', 'shine', 'density', 'grain'] as const;
// (up, down) places of the seven tones, in degrees along the gradient.
export const PLACES: ReadonlyArray<readonly [number, number]> = [[34, 214], [190, 38], [274, 226], [151, 321], [352, 178], [52, 12], [42, 333]];
export const DRAWN_BYTES = 160;
export const OFFSPRING_BYTES = 32;

type Rec = Record<string, any>;
export interface Body {
  tones: number[][]; saturation: number; thickness: number; bend: number; speed: number; shine: number;
  density: number; grain: number; curve: string; gaps: number;
}
export interface Genome { schema: string; expressed: Body; recessive: Body; pena_dna: string | null }

const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function body_genes(body: unknown): Body {
  const b = body as Rec;
  if (!is_plain(b) || !Array.isArray(b.tones) || b.tones.length !== 7 || !(CURVES as readonly string[]).includes(b.curve)) throw new Error('BRINDLOW_GENOME_BODY');
  if (!b.tones.every((t: unknown) => Array.isArray(t) && t.length === 2 && finite(t[0]) && finite(t[1]))) throw new Error('BRINDLOW_GENOME_TONES');
  if (!SHAPE.every((k) => finite(b[k]))) throw new Error('BRINDLOW_GENOME_SHAPE');
  if (!Number.isInteger(b.gaps) || b.gaps < 0 || b.gaps > 6) throw new Error('BRINDLOW_GENOME_GAPS');
  return {
    tones: b.tones.map((t: number[]) => [t[0], t[1]]), saturation: b.saturation, thickness: b.thickness, bend: b.bend, speed: b.speed,
    shine: b.shine, density: b.density, grain: b.grain, curve: b.curve, gaps: b.gaps,
  };
}

const pena_of = (v: unknown): string | null => {
  if (v === null || v === undefined) return null;
  if (typeof v !== 'string' || !/^[0-9a-f]{64}$/.test(v)) throw new Error('BRINDLOW_GENOME_PENA');
  return v;
};

// The genome of a memory or an inheritance (texts are parsed). A world birth's
// genome is kept whole in `genetics`: the living body's tones and shine wander
// from it step by step, while the world holds the life to the DNA it was born with.
export function genome_of(source: unknown): Genome {
  const m = (typeof source === 'string' ? JSON.parse(source) : source) as Rec;
  if (!is_plain(m) || typeof m.identity !== 'string' || !m.identity || (m.stage !== 'egg' && m.stage !== 'being')) throw new Error('BRINDLOW_GENOME_SOURCE');
  const genetics = is_plain(m.genetics) ? m.genetics : {};
  const expressed = body_genes(genetics.expressed ?? m.body);
  const recessive = body_genes(genetics.recessive ?? m.body);
  const pena = 'pena_dna' in genetics ? genetics.pena_dna : is_plain(m.body?.pena) ? m.body.pena.dna : m.body?.pena_dna;
  return { schema: GENOME_SCHEMA, expressed, recessive, pena_dna: pena_of(pena) };
}

export function validate_genome(genome: unknown): Genome {
  const g = genome as Rec;
  if (!is_plain(g) || g.schema !== GENOME_SCHEMA) throw new Error('BRINDLOW_GENOME_SCHEMA');
  let rebuilt: Genome;
  try {
    rebuilt = genome_of({ identity: 'genome', stage: 'egg', body: g.expressed, genetics: { recessive: g.recessive, pena_dna: g.pena_dna ?? null } });
  } catch {
    throw new Error('BRINDLOW_GENOME_CANONICAL');
  }
  const keys = Object.keys(g).sort().join();
  if (keys !== 'expressed,pena_dna,recessive,schema' || JSON.stringify(sorted(rebuilt)) !== JSON.stringify(sorted(g))) throw new Error('BRINDLOW_GENOME_CANONICAL');
  return rebuilt;
}

function sorted(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sorted);
  if (is_plain(v)) return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]));
  return v;
}

const hex = (b: ArrayBuffer) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
export const sha512_hex = async (text: string) => hex(await globalThis.crypto.subtle.digest('SHA-512', new TextEncoder().encode(text)));

export async function genome_hash(genome: unknown): Promise<string> {
  return sha512_hex(JSON.stringify(validate_genome(genome)));
}

export function drawn_entropy(): Uint8Array {
  return globalThis.crypto.getRandomValues(new Uint8Array(DRAWN_BYTES));
}

// A founder's genome: 160 bytes, two bytes a draw, in a fixed order.
export function drawn_genome(entropy: Uint8Array): Genome {
  let at = 0;
  const draw = () => {
    if (at + 2 > entropy.length) throw new Error('BRINDLOW_GENOME_ENTROPY');
    const v = (entropy[at] * 256 + entropy[at + 1]) / 65536;
    at += 2;
    return v;
  };
  const jitter = (w: number) => (draw() - 0.5) * w;
  const turn = (h: number) => ((h % 360) + 360) % 360;
  const body = (): Body => {
    const stops = [draw() * 360, draw() * 360, draw() * 360];
    const hue = (p: number) => (p <= 0.5 ? stops[0] + (stops[1] - stops[0]) * (p / 0.5) : stops[1] + (stops[2] - stops[1]) * ((p - 0.5) / 0.5));
    const tones = PLACES.map(([up, down]) => {
      const a = turn(hue(up / 360) + jitter(18));
      const b = turn(hue(down / 360) + jitter(18));
      return [a, b];
    });
    const sign = draw() < 0.5 ? -1 : 1;
    const saturation = Math.min(100, Math.max(50, 60 + draw() * 38 + jitter(6)));
    const thickness = (0.7 + draw() * 0.6) * (1 + jitter(0.12));
    const bend = sign * (0.6 + draw() * 0.8) * (1 + jitter(0.12));
    const speed = (0.75 + draw() * 0.5) * (1 + jitter(0.12));
    const shine = Math.min(10, Math.max(-10, (draw() - 0.5) * 14 + (draw() - 0.5) * 6 + jitter(3)));
    const curve = CURVES[Math.floor(draw() * 4)];
    const density = (0.8 + draw() * 0.4) * (1 + jitter(0.12));
    const grain = (0.7 + draw() * 0.6) * (1 + jitter(0.12));
    const gaps = Math.floor(draw() * 7);
    return { tones, saturation, thickness, bend, speed, shine, density, grain, curve, gaps };
  };
  const expressed = body();
  const recessive = body();
  return { schema: GENOME_SCHEMA, expressed, recessive, pena_dna: null };
}

// An offspring's genes: each choice keeps the parent's expressed value below
// byte 128, else takes its recessive one.
export function offspring_genome(parent: unknown, entropy: Uint8Array): Genome {
  const p = validate_genome(parent);
  if (!(entropy instanceof Uint8Array) || entropy.length !== OFFSPRING_BYTES) throw new Error('BRINDLOW_GENOME_ENTROPY');
  let at = 0;
  const pick = <T>(e: T, r: T): T => (entropy[at++ % OFFSPRING_BYTES] < 128 ? e : r);
  const E = p.expressed;
  const R = p.recessive;
  const tones = E.tones.map((pair, i) => [pick(pair[0], R.tones[i][0]), pick(pair[1], R.tones[i][1])]);
  const shape: Rec = {};
  for (const k of SHAPE) shape[k] = pick(E[k], R[k]);
  const curve = pick(E.curve, R.curve);
  const gaps = pick(E.gaps, R.gaps);
  const child = { tones, ...shape, curve, gaps } as Body;
  return { schema: GENOME_SCHEMA, expressed: body_genes(child), recessive: body_genes(E), pena_dna: p.pena_dna };
}

// -- broods and invitations

export function brood_threshold_ms(rules: Rec, ordinal: number): number {
  const e = rules.brood_earliest_active_ms;
  if (rules.brood_schedule !== 'fibonacci') return e * ordinal;
  let a = e;
  let b = e;
  let sum = 0;
  for (let i = 0; i < ordinal; i++) {
    sum += a;
    [a, b] = [b, a + b];
    if (!Number.isSafeInteger(sum)) return Infinity;
  }
  return sum;
}

export async function brood_due_ms(rules: Rec, being_id: string, world: string, ordinal: number): Promise<number> {
  const span = rules.brood_latest_active_ms - rules.brood_earliest_active_ms + 1;
  const jitter = parseInt((await sha512_hex(being_id + '|' + world + '|' + ordinal)).slice(0, 8), 16) % span;
  return brood_threshold_ms(rules, ordinal) + jitter;
}

export const INVITATION_PREFIX = 'quorvel:brindlow:egg:v1:';
const INVITATION = /^quorvel:brindlow:egg:v1:([0-9a-f]{128}):(egg_[0-9a-f]{64}):([0-9a-f]{64})$/;

export function egg_invitation(world: string, egg: string, secret: string): string {
  return INVITATION_PREFIX + world + ':' + egg + ':' + secret;
}

export function parse_egg_invitation(text: unknown): { simulation_hash: string; being_id: string; claim_secret: string } {
  const m = typeof text === 'string' ? INVITATION.exec(text.trim()) : null;
  if (!m) throw new Error('BRINDLOW_SIMULATION_INVITATION');
  return { simulation_hash: m[1], being_id: m[2], claim_secret: m[3] };
}

// A snapshot's wire text: JSON with every code unit outside printable ASCII
// escaped, so that a part boundary never splits a character.
export function snapshot_text(value: unknown): string {
  return JSON.stringify(value).replace(/[^\x20-\x7e]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

// Cut points of UTF-8 bytes into parts of at most `limit` bytes, each cut moved
// back to the first byte of the character it would split.
export function utf8_cuts(bytes: Uint8Array, limit: number): number[] {
  const cuts: number[] = [];
  let at = 0;
  while (bytes.length - at > limit) {
    let cut = at + limit;
    while (cut > at && (bytes[cut] & 0xc0) === 0x80) cut -= 1;
    if (cut === at) throw new Error('BRINDLOW_ARCHIVE_CAPACITY');
    cuts.push(cut);
    at = cut;
  }
  return cuts;
}
