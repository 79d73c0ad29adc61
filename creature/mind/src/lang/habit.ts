// Checks a kept habit record before any of it is turned into code.
const NAME = /^habit_[0-9a-f]{6}_[1-9][0-9]{0,8}$/;
const WORDS: Record<string, Record<string, [number, number]>> = {
  begin: { focus: [0.02, 0.4], echo: [0.05, 0.6], stir: [-0.3, 0.3], share: [-0.5, 0.5] },
  end: { keep: [0.1, 1], settle: [0.001, 0.05], tune: [0.001, 0.05] },
};

function plain(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;
}

function gestures_ok(ops: unknown, end: string): boolean {
  if (!Array.isArray(ops) || ops.length > 3) return false;
  const words = WORDS[end];
  return ops.every((g) => {
    if (!plain(g) || typeof g.op !== 'string' || !Object.prototype.hasOwnProperty.call(words, g.op)) return false;
    const names = Object.keys(g).sort().join(',');
    if (names !== (g.op === 'focus' ? 'a,k,op' : 'a,op')) return false;
    const [low, high] = words[g.op];
    const a = g.a;
    if (typeof a !== 'number' || !Number.isFinite(a) || a < low || a > high) return false;
    if (Math.abs(a * 10000 - Math.round(a * 10000)) > 1e-6) return false;
    return g.op !== 'focus' || (Number.isInteger(g.k) && (g.k as number) >= 1 && (g.k as number) <= 3);
  });
}

export function habit_record_ok(record: unknown): boolean {
  let r = record;
  if (typeof r === 'string') {
    try { r = JSON.parse(r); } catch { return false; }
  }
  if (!plain(r)) return false;
  if (typeof r.name !== 'string' || !NAME.test(r.name)) return false;
  if (r.parent !== 'creature' && (typeof r.parent !== 'string' || !NAME.test(r.parent))) return false;
  if (r.end !== 'begin' && r.end !== 'end') return false;
  if (!gestures_ok(r.ops, r.end)) return false;
  const p = r.program;
  if (!plain(p) || !gestures_ok(p.begin, 'begin') || !gestures_ok(p.end, 'end')) return false;
  return true;
}
