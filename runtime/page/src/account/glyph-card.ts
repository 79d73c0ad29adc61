// The recovery card written with look-alike glyphs, and read back from what a
// person types: any of the glyphs, the digit itself in either case, with or
// without separators, from either end of the letter's line.

export class RecoveryLetterError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "RecoveryLetterError";
    this.code = code;
  }
}

const HEX = "0123456789ABCDEF";

export const card_glyphs: Readonly<Record<string, readonly number[]>> = Object.freeze({
  "0": [0x1d7f6, 0x1d7d8, 0x1d7ce, 0x1d7e2],
  "1": [0x1d7cf, 0x1d7f7, 0x24f5, 0x2488],
  "2": [0x1d7d0, 0x1d7da, 0x24f6, 0x2489],
  "3": [0x1d7d1, 0x1d7db, 0x24f7, 0x248a],
  "4": [0x1d7d2, 0x1d7dc, 0x24f8, 0x248b],
  "5": [0x1d7d3, 0x1d7dd, 0x24f9, 0x248c],
  "6": [0x1d7d4, 0x1d7de, 0x24fa, 0x248d],
  "7": [0x1d7d5, 0x1d7df, 0x24fb, 0x248e],
  "8": [0x1d7d6, 0x1d7e0, 0x24fc, 0x248f],
  "9": [0x1d7d7, 0x1d7e1, 0x24fd, 0x2490],
  A: [0x10842, 0x25b2, 0x0061, 0x028c],
  B: [0x1d2e, 0x1d401, 0x1d435, 0x1d469],
  C: [0x0441, 0x1d9c, 0x03f9, 0x13df],
  D: [0x10850, 0x0500, 0x0257, 0x037b],
  E: [0x04bd, 0x0435, 0x025b, 0x037c],
  F: [0x0046, 0x0066, 0x0191, 0x0192],
});

// Code point → upper-case digit: every glyph, the digit and its lower case.
export const reading_map: ReadonlyMap<number, string> = (() => {
  const m = new Map<number, string>();
  for (const d of HEX) {
    m.set(d.codePointAt(0)!, d);
    m.set(d.toLowerCase().codePointAt(0)!, d);
    for (const g of card_glyphs[d]) m.set(g, d);
  }
  return m;
})();

const SKIP = new Set([",", ".", ";", "|", "-"]);

/** The two candidate cards (pairs as read, pairs reversed), lower-case hexadecimal. */
export function parse_card_pairs(text: string): [string, string] {
  const digits: string[] = [];
  // Code point by code point: the math digits are surrogate pairs.
  for (const ch of text) {
    if (/\s/u.test(ch) || SKIP.has(ch)) continue;
    const d = reading_map.get(ch.codePointAt(0)!);
    if (d === undefined) {
      throw new RecoveryLetterError("RECOVERY_CARD_GLYPH", `Glifo que nao e da carta: ${JSON.stringify(ch)}.`);
    }
    digits.push(d);
  }
  if (digits.length !== 64) {
    throw new RecoveryLetterError("RECOVERY_CARD_LENGTH", `A carta tem 32 pares; vieram ${digits.length} digitos.`);
  }
  const pairs: string[] = [];
  for (let i = 0; i < 64; i += 2) pairs.push(digits[i] + digits[i + 1]);
  const forward = pairs.join("").toLowerCase();
  const backward = [...pairs].reverse().join("").toLowerCase();
  return [forward, backward];
}

/** The distinct candidates, as the commands take them. */
export function distinctCards(text: string): string[] {
  const [a, b] = parse_card_pairs(text);
  return a === b ? [a] : [a, b];
}

export type Random = () => number;

export function cryptoRandom(): number {
  const v = new Uint32Array(1);
  crypto.getRandomValues(v);
  return v[0] / 2 ** 32;
}

/** The card as 32 pairs of glyphs, each digit one of its drawable glyphs at random (the digit when none is). */
export function card_to_glyphs(card: string, drawable: (cp: number) => boolean, random: Random = cryptoRandom): string[] {
  if (!/^[0-9a-f]{64}$/.test(card)) {
    throw new RecoveryLetterError("RECOVERY_CARD_INVALID", "A carta tem 32 bytes em hexadecimal minusculo.");
  }
  const up = card.toUpperCase();
  const glyphs: string[] = [];
  for (const d of up) {
    const usable = card_glyphs[d].filter(drawable);
    glyphs.push(usable.length === 0 ? d : String.fromCodePoint(usable[Math.min(usable.length - 1, Math.floor(random() * usable.length))]));
  }
  const pairs: string[] = [];
  for (let i = 0; i < 64; i += 2) pairs.push(glyphs[i] + glyphs[i + 1]);
  return pairs;
}

export const LETTER_FONT =
  'Georgia, "Segoe UI Symbol", "Cambria Math", "Noto Sans Math", "Noto Sans Symbols", "Noto Sans Imperial Aramaic", "Noto Sans Cherokee", "DejaVu Serif", serif';

/**
 * Whether the letter font draws a glyph: its 32 px rendering on a 48 × 48
 * canvas differs in alpha from that of U+10FFFD and from that of a space.
 * Call after the document's fonts are ready, or every glyph falls back.
 */
export function createDrawabilityTest(makeCanvas: () => HTMLCanvasElement | OffscreenCanvas | null): (cp: number) => boolean {
  const canvas = makeCanvas();
  const ctx = canvas ? (canvas.getContext("2d", { willReadFrequently: true } as never) as CanvasRenderingContext2D | null) : null;
  if (!canvas || !ctx) return () => false;
  canvas.width = 48;
  canvas.height = 48;
  const alpha = (text: string): Uint8ClampedArray => {
    ctx.clearRect(0, 0, 48, 48);
    ctx.font = `32px ${LETTER_FONT}`;
    ctx.textBaseline = "middle";
    ctx.fillStyle = "#000";
    ctx.fillText(text, 4, 24);
    const d = ctx.getImageData(0, 0, 48, 48).data;
    const a = new Uint8ClampedArray(48 * 48);
    for (let i = 0; i < a.length; i++) a[i] = d[i * 4 + 3];
    return a;
  };
  const differs = (x: Uint8ClampedArray, y: Uint8ClampedArray) => x.some((v, i) => v !== y[i]);
  const missing = alpha(String.fromCodePoint(0x10fffd));
  const blank = alpha(" ");
  const cache = new Map<number, boolean>();
  return (cp) => {
    let v = cache.get(cp);
    if (v === undefined) {
      const a = alpha(String.fromCodePoint(cp));
      v = differs(a, missing) && differs(a, blank);
      cache.set(cp, v);
    }
    return v;
  };
}
