// The shell's feeding desk for the page tests: it answers the probe, begins
// every drop with the given items and, at the commit, deletes the eligible
// ones and gives the others back as they were.
import type { NativeChannel } from '../../src/desk/native-feeding.js';

type Rec = Record<string, any>;
export const cap = (n: number) => n.toString(16).padStart(32, '0');

export function scripted_desk(items: Rec[], mass_hint: number) {
  let shell: ((v: unknown) => void) | null = null;
  const posted: Rec[] = [];
  const reply = (r: Rec): Rec | null => {
    if (r.op === 'feeding_probe') return { op: 'feeding_ready', limit: 64 };
    if (r.op === 'feeding_begin') return { op: 'feeding_begun', nonce: r.nonce, session: 'meal-1', items };
    if (r.op === 'feeding_commit') {
      return { op: 'feeding_receipts', session: r.session, mass_hint,
        receipts: items.map((i) => (i.state === 'eligible' ? { capability: i.capability, state: 'deleted' } : i)) };
    }
    return null;
  };
  const channel: NativeChannel = {
    listen: (fn) => { shell = fn; return () => { shell = null; }; },
    post: (t) => {
      const r = JSON.parse(t);
      posted.push(r);
      const answer = reply(r);
      if (answer) setTimeout(() => shell?.(answer), 0);
    },
  };
  // The window's announcement of a native drop.
  const announce = (drop: string, count: number) => shell?.({ op: 'feeding_dropped', drop, count });
  return { channel, posted, announce };
}
