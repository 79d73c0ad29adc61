import { describe, expect, it } from "vitest";
import { RecoveryLetterError, card_glyphs, card_to_glyphs, distinctCards, parse_card_pairs } from "./glyph-card";
import { planLetter } from "./letter";

const CARD = "00112233445566778899aabbccddeeff0123456789abcdef fedcba9876543210".replace(" ", "");
const pairsOf = (hex: string) => hex.match(/../g)!;

// A seeded random (mulberry32), so a layout can be drawn twice on purpose.
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function errorOf(text: string): RecoveryLetterError {
  try {
    parse_card_pairs(text);
  } catch (e) {
    return e as RecoveryLetterError;
  }
  throw new Error("parsed");
}

describe("parse_card_pairs", () => {
  const reversed = pairsOf(CARD).reverse().join("");
  const glyphed = [...CARD.toUpperCase()].map((d, i) => String.fromCodePoint(card_glyphs[d][i % 4])).join("");

  it.each([
    ["together, lower case", CARD],
    ["upper case", CARD.toUpperCase()],
    ["spaces", pairsOf(CARD).join(" ")],
    ["each separator", pairsOf(CARD).map((p, i) => p + [",", ".", ";", "|", "-", "\n", "\t"][i % 7]).join("")],
    ["all four glyph columns (astral and BMP)", glyphed],
    ["glyphs with separators", (glyphed.match(/(?:[\uD800-\uDBFF][\uDC00-\uDFFF]|.){2}/gu) ?? []).join(" - ")],
  ])("reads %s", (_, text) => {
    expect(parse_card_pairs(text)).toEqual([CARD, reversed]);
  });

  it("read from the last pair swaps the candidates", () => {
    expect(parse_card_pairs(reversed)).toEqual([reversed, CARD]);
    expect(distinctCards(reversed)).toEqual([reversed, CARD]);
  });

  it("a card whose pairs read the same both ways sends one card", () => {
    const half = pairsOf(CARD).slice(0, 16);
    const palindrome = [...half, ...[...half].reverse()].join("");
    expect(distinctCards(palindrome)).toEqual([palindrome]);
  });

  it.each([
    [CARD.slice(1), "RECOVERY_CARD_LENGTH", "A carta tem 32 pares; vieram 63 digitos."],
    [CARD + "a", "RECOVERY_CARD_LENGTH", "A carta tem 32 pares; vieram 65 digitos."],
    ["g" + CARD.slice(1), "RECOVERY_CARD_GLYPH", 'Glifo que nao e da carta: "g".'],
    [CARD.slice(2) + "\u{1D7CE}x", "RECOVERY_CARD_GLYPH", 'Glifo que nao e da carta: "x".'],
  ])("refuses %#", (text, code, message) => {
    const e = errorOf(text);
    expect(e.name).toBe("RecoveryLetterError");
    expect([e.code, e.message]).toEqual([code, message]);
  });

  it("never normalises: a compatibility form of a digit is not a glyph of the card", () => {
    // U+FF10 (full-width zero) would become "0" under NFKC.
    expect(errorOf("\uFF10" + CARD.slice(1)).code).toBe("RECOVERY_CARD_GLYPH");
  });
});

describe("card glyphs and the letter layout", () => {
  it("falls back to the digit when no glyph of it is drawable, and refuses a card not in lower-case hex", () => {
    const none = card_to_glyphs(CARD, () => false, seeded(1));
    expect(none.join("")).toBe(CARD.toUpperCase());
    expect(() => card_to_glyphs(CARD.toUpperCase(), () => true)).toThrow(/hexadecimal/);
  });

  it("two drawings differ, yet their pairs read back to the same card", () => {
    const drawable = (cp: number) => cp < 0x10000;
    const a = planLetter(CARD, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", drawable, seeded(7));
    const b = planLetter(CARD, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", drawable, seeded(8));
    expect(a.pairs.map((p) => [p.x, p.y])).not.toEqual(b.pairs.map((p) => [p.x, p.y]));
    expect(a.pairs.map((p) => p.text)).not.toEqual(b.pairs.map((p) => p.text));
    expect(a.stripes).not.toEqual(b.stripes);
    for (const plan of [a, b]) {
      expect(parse_card_pairs(plan.pairs.map((p) => p.text).join(" "))[0]).toBe(CARD);
      // Version 2 at level Q: 25 modules, a 174 px square in the middle, kept clear of the pairs.
      expect(plan.modules.length).toBe(25);
      expect(plan.qr.side).toBe(174);
      for (const p of plan.pairs) {
        const inside = p.x > plan.qr.x && p.x < plan.qr.x + plan.qr.side && p.y > plan.qr.y && p.y < plan.qr.y + plan.qr.side;
        expect(inside).toBe(false);
      }
    }
  });

  it("refuses a fingerprint that is not 26 base32 characters", () => {
    expect(() => planLetter(CARD, "abcdefghijklmnopqrstuvwxyz", () => true)).toThrow(
      expect.objectContaining({ code: "RECOVERY_LETTER_FINGERPRINT_INVALID" }),
    );
  });
});
