// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  COPIED, create_eggs_on_screen, egg_side, flash_at, LAYING_RIPPLE, make_sparks, SHARE_TITLE, SPARKS,
} from './eggs-on-screen.js';

type Rec = Record<string, any>;
const H = 3600000;
const id = (n: number) => 'egg_' + String(n).repeat(64).slice(0, 64);

// The nursery's eggs on screen, each with its life; `landed` and `picked` as the journal keeps them.
function nursery(eggs: Array<{ n: number; landed?: boolean; care?: number }>) {
  const kept = eggs.map((e) => ({ being_id: id(e.n), life: { being_id: id(e.n), last_care_at: e.care ?? 10 * H, stage: 'egg' }, landed: !!e.landed, tones: [[1, 1], [2, 2], [3, 3], [200, 4]] }));
  const picked = new Set<string>();
  const calls: string[] = [];
  return {
    kept, picked, calls,
    fail: false,
    async on_screen() { return kept.filter((e) => !picked.has(e.being_id)).map((e) => ({ ...e })); },
    async land(ids: string[]) { calls.push('land ' + ids.map((i) => i.slice(4, 5)).join(',')); for (const e of kept) if (ids.includes(e.being_id)) e.landed = true; },
    async pick(being: string) {
      calls.push('pick ' + being.slice(4, 5));
      if (this.fail) throw new Error('BRINDLOW_SIMULATION_INVITATION');
      picked.add(being);
      return 'quorvel:brindlow:egg:v1:' + 'a'.repeat(8) + ':' + being + ':secret';
    },
    async invitation(being: string) {
      calls.push('invitation ' + being.slice(4, 5));
      if (this.fail) throw new Error('BRINDLOW_SIMULATION_INVITATION');
      return 'quorvel:brindlow:egg:v1:' + 'a'.repeat(8) + ':' + being + ':secret';
    },
  };
}
const catalog = (eggs: Array<{ n: number; care?: number; stage?: string; owner?: string }>, server_at = 20 * H) => ({
  server_at, simulation: { rules: { care_expiry_ms: 48 * H } },
  eggs: eggs.map((e) => ({ being_id: id(e.n), last_care_at: e.care ?? 10 * H, stage: e.stage ?? 'egg', owner_id: e.owner ?? null })),
});

// A canvas stand-in: happy-dom has no 2D context.
const fake_frames = (_egg: unknown, side: number) => Array.from({ length: 24 }, (_, i) => {
  const c = document.createElement('canvas');
  c.width = side;
  c.height = side;
  c.toDataURL = () => 'data:image/png;base64,AAAA' + i;
  return c;
});

function screen(n: ReturnType<typeof nursery>, o: { shell?: boolean; navigator?: Rec; paint?: boolean } = {}) {
  const said: string[] = [];
  const ripples: Rec[] = [];
  const painters: Array<() => void> = [];
  const eggs = create_eggs_on_screen({
    document, nursery: n, tell: (t) => said.push(t), ripple: (s) => ripples.push(s), centre: () => ({ x: 400, y: 300 }),
    in_shell: () => o.shell ?? true, now: () => Date.now(), random: () => 0.5, frames: fake_frames,
    timers: { set: (fn, ms) => setTimeout(fn, ms) as unknown as number, clear: (h) => clearTimeout(h) },
    frame: (run) => { if (o.paint) painters.push(run); }, navigator: o.navigator,
  });
  // One painted frame every 16 ms while the flash lasts.
  const paint = async (ms: number) => {
    for (let t = 0; t < ms; t += 16) {
      await vi.advanceTimersByTimeAsync(16);
      for (const p of painters.splice(0)) p();
    }
  };
  return { eggs, said, ripples, paint };
}
const shows = (said: string[]) => said.filter((t) => t.startsWith('egg:show:')).map((t) => JSON.parse(t.slice(9)));

beforeEach(() => {
  vi.useFakeTimers();
  document.body.replaceChildren();
});
afterEach(() => { vi.useRealTimers(); });

describe('eggs on screen in the shell', () => {
  it('lays the new eggs with one laying, a ripple and the flash, flying the laid ones and landing them', async () => {
    const n = nursery([{ n: 1 }, { n: 2 }, { n: 3, landed: true }]);
    const s = screen(n);
    const done = s.eggs.update(catalog([{ n: 1 }, { n: 2 }, { n: 3 }]));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.said).toEqual(['egg:laying']);
    expect(s.ripples).toEqual([{ after: 0, attack: 0.15, length: 1.2, gain: 1, pitch: 0.12, pan: 0, cord: 'laying' }]);
    expect(document.querySelector('canvas.laying-flash')).not.toBeNull();
    // A page that does not paint shows its eggs 1060 ms after the start.
    await vi.advanceTimersByTimeAsync(1059);
    expect(shows(s.said)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    const shown = shows(s.said);
    expect(shown.map((e) => [e.key, e.fly, e.side, e.every_ms, e.frames.length])).toEqual([
      ['e1', true, 96, 180, 24], ['e2', true, 96, 180, 24], ['e3', false, 96, 180, 24]]);
    expect(shown[0].frames[5]).toBe('AAAA5');
    expect(Object.keys(shown[0])).toEqual(['key', 'side', 'every_ms', 'fly', 'frames']);
    expect(n.calls).toEqual(['land 1,2']);
    // The same catalogue again changes nothing.
    s.said.length = 0;
    await s.eggs.update(catalog([{ n: 1 }, { n: 2 }, { n: 3 }]));
    expect(s.said).toEqual([]);
  });

  it('shows the eggs at the burst, 760 ms in, when the page paints', async () => {
    const s = screen(nursery([{ n: 1 }]), { paint: true });
    const done = s.eggs.update(catalog([{ n: 1 }]));
    await s.paint(740);
    expect(shows(s.said)).toEqual([]);
    await s.paint(40);
    await done;
    expect(shows(s.said).map((e) => e.key)).toEqual(['e1']);
    await s.paint(1600);
    expect(document.querySelector('canvas.laying-flash')).toBeNull();
  });

  it('lays nothing for eggs that already landed, and shows only those still waiting for care', async () => {
    const n = nursery([{ n: 1, landed: true }, { n: 2, landed: true, care: 20 * H - 48 * H }]);
    const s = screen(n);
    await s.eggs.update(catalog([{ n: 1 }, { n: 2, care: 20 * H - 48 * H }]));
    expect(s.said.filter((t) => !t.startsWith('egg:show:'))).toEqual([]);
    expect(s.ripples).toEqual([]);
    expect(shows(s.said).map((e) => [e.key, e.fly])).toEqual([['e1', false]]);
  });

  it('sends an egg away when it stops waiting, in the catalogue\'s time', async () => {
    const n = nursery([{ n: 1, landed: true }, { n: 2, landed: true }]);
    const s = screen(n);
    await s.eggs.update(catalog([{ n: 1 }, { n: 2 }]));
    s.said.length = 0;
    // Egg 2's care runs out 48 h after its last care; egg 1 was cared for later.
    await s.eggs.update(catalog([{ n: 1, care: 30 * H }, { n: 2 }], 58 * H));
    expect(s.said).toEqual(['egg:gone:e2']);
    n.kept.splice(0, 1);
    await s.eggs.update(catalog([{ n: 1, care: 30 * H }], 58 * H));
    expect(s.said).toEqual(['egg:gone:e2', 'egg:gone:e1']);
  });

  it('ignores a catalogue without its server time or care expiry', async () => {
    const s = screen(nursery([{ n: 1 }]));
    await s.eggs.update({ eggs: [] });
    await s.eggs.update({ ...catalog([{ n: 1 }]), simulation: { rules: {} } });
    expect(s.said).toEqual([]);
  });

  it('answers a click with the invitation, colons and all, or keeps the egg when it cannot', async () => {
    const n = nursery([{ n: 1, landed: true }, { n: 2, landed: true }]);
    const s = screen(n);
    await s.eggs.update(catalog([{ n: 1 }, { n: 2 }]));
    s.said.length = 0;
    await s.eggs.brindlow_egg('e1');
    expect(s.said).toEqual(['egg:picked:e1:quorvel:brindlow:egg:v1:aaaaaaaa:' + id(1) + ':secret']);
    expect(s.eggs.shown().map((e) => e.key)).toEqual(['e2']);
    n.fail = true;
    await s.eggs.brindlow_egg('e2');
    await s.eggs.brindlow_egg('e9');
    expect(s.said.slice(1)).toEqual(['egg:kept:e2', 'egg:kept:e9']);
    expect(s.eggs.shown().map((e) => e.key)).toEqual(['e2']);
  });

  it('answers the invitation again when the shell could not copy it, and sends the egg off once it is received', async () => {
    const n = nursery([{ n: 1, landed: true }]);
    const s = screen(n);
    await s.eggs.update(catalog([{ n: 1 }]));
    await s.eggs.brindlow_egg('e1');
    await s.eggs.brindlow_egg('e1');
    expect(n.calls).toEqual(['pick 1', 'invitation 1']);
    expect(s.said.filter((t) => t.startsWith('egg:picked:e1:'))).toHaveLength(2);
    s.said.length = 0;
    await s.eggs.update(catalog([{ n: 1 }]));
    expect(s.said).toEqual([]);
    await s.eggs.update(catalog([{ n: 1, owner: 'someone' }]));
    expect(s.said).toEqual(['egg:gone:e1']);
  });

  it.each([[1, 96], [1.5, 144], [2.25, 216], [4, 384], [6, 384], [0, 96], [Number.NaN, 96]])('sizes an egg at device pixel ratio %s as %s', (ratio, side) => {
    expect(egg_side(ratio)).toBe(side);
  });
});

describe('eggs on an ordinary page', () => {
  const layer_keys = () => [...document.querySelectorAll('.egg-layer canvas')].map((c) => (c as HTMLElement).dataset.key);

  it('lays them in a layer at the bottom of the page and sends no text', async () => {
    const s = screen(nursery([{ n: 1 }, { n: 2, landed: true }]), { shell: false });
    const done = s.eggs.update(catalog([{ n: 1 }, { n: 2 }]));
    await vi.advanceTimersByTimeAsync(1060);
    await done;
    expect(s.said).toEqual([]);
    expect(s.ripples).toHaveLength(1);
    expect(layer_keys()).toEqual(['e1', 'e2']);
  });

  it('shares a clicked egg through the share sheet, then lets it rise away', async () => {
    const shared: Rec[] = [];
    const n = nursery([{ n: 1, landed: true }]);
    const s = screen(n, { shell: false, navigator: { share: async (d: Rec) => { shared.push(d); } } });
    await s.eggs.update(catalog([{ n: 1 }]));
    (document.querySelector('.egg-layer canvas') as HTMLElement).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(shared).toEqual([{ title: SHARE_TITLE, text: 'quorvel:brindlow:egg:v1:aaaaaaaa:' + id(1) + ':secret' }]);
    expect(n.calls).toEqual(['invitation 1', 'pick 1']);
    await vi.advanceTimersByTimeAsync(449);
    expect(layer_keys()).toEqual(['e1']);
    await vi.advanceTimersByTimeAsync(1);
    expect(layer_keys()).toEqual([]);
  });

  it('keeps an egg whose share was cancelled', async () => {
    const n = nursery([{ n: 1, landed: true }]);
    const cancel = Object.assign(new Error('cancelled'), { name: 'AbortError' });
    const s = screen(n, { shell: false, navigator: { share: async () => { throw cancel; } } });
    await s.eggs.update(catalog([{ n: 1 }]));
    (document.querySelector('.egg-layer canvas') as HTMLElement).click();
    await vi.advanceTimersByTimeAsync(1000);
    expect(n.calls).toEqual(['invitation 1']);
    expect(layer_keys()).toEqual(['e1']);
  });

  it('copies the invitation without a share sheet and says so for 4 s', async () => {
    const copied: string[] = [];
    const s = screen(nursery([{ n: 1, landed: true }]), { shell: false, navigator: { clipboard: { writeText: async (t: string) => { copied.push(t); } } } });
    await s.eggs.update(catalog([{ n: 1 }]));
    (document.querySelector('.egg-layer canvas') as HTMLElement).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(copied).toHaveLength(1);
    const notice = document.querySelector('.egg-notice') as HTMLElement;
    expect(notice.textContent).toBe(COPIED);
    expect(notice.hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(4000);
    expect(notice.hidden).toBe(true);
  });

  it('lets an egg that stops waiting fade for 900 ms', async () => {
    const n = nursery([{ n: 1, landed: true }]);
    const s = screen(n, { shell: false });
    await s.eggs.update(catalog([{ n: 1 }]));
    await s.eggs.update(catalog([{ n: 1 }], 60 * H));
    await vi.advanceTimersByTimeAsync(899);
    expect(layer_keys()).toEqual(['e1']);
    await vi.advanceTimersByTimeAsync(1);
    expect(layer_keys()).toEqual([]);
  });
});

describe('the laying flash', () => {
  const side = 1000;
  it.each([
    [0, 80, 0],
    [380, 190, 0.25],
    [759, 299.7, 0.9974],
  ])('gathers light at %s ms: radius %s, opacity the square of the progress', (ms, radius, alpha) => {
    const f = flash_at(ms, side, 0, 0, []);
    expect(f.glow!.radius).toBeCloseTo(radius, 0);
    expect(f.glow!.alpha).toBeCloseTo(alpha, 3);
    expect(f.ring).toBeNull();
  });

  it('bursts at 760 ms into a ring from 6 % to 56 % over 0.6 s, and sparks that fly and fall', () => {
    const spark = { angle: 0, speed: 0.5, size: 0.01, hue: 50, life: 1.5 };
    expect(flash_at(760, side, 0, 0, [spark]).ring).toEqual({ radius: 60, alpha: 1 });
    const half = flash_at(1060, side, 0, 0, [spark]);
    expect(half.ring!.radius).toBeCloseTo(310, 6);
    expect(flash_at(1360, side, 0, 0, [spark]).ring).toBeNull();
    // One second after the burst: out (1 - e^-2.4) / 2.4 of its speed, down 0.35 of the side.
    const s1 = flash_at(1760, side, 100, 100, [spark]).sparks[0];
    expect(s1.x).toBeCloseTo(100 + (0.5 * side * (1 - Math.exp(-2.4))) / 2.4, 6);
    expect(s1.y).toBeCloseTo(100 + 0.35 * side, 6);
    expect(s1.alpha).toBeCloseTo((1 - 1 / 1.5) * (1 - 1000 / 1540), 6);
    const gone = flash_at(2300, side, 0, 0, [spark]);
    expect(gone).toEqual({ glow: null, ring: null, sparks: [] });
  });

  it('throws 56 sparks within 25 degrees of the glow', () => {
    let i = 0;
    const values = [0, 0.999, 0.5, 0.25];
    const sparks = make_sparks(() => values[i++ % values.length], 48);
    expect(sparks).toHaveLength(SPARKS);
    for (const k of sparks) {
      expect(Math.abs(k.hue - 48)).toBeLessThanOrEqual(25);
      expect(k.speed).toBeGreaterThanOrEqual(0.25);
      expect(k.speed).toBeLessThanOrEqual(0.7);
      expect(k.size).toBeGreaterThanOrEqual(0.004);
      expect(k.size).toBeLessThanOrEqual(0.012);
      expect(k.life).toBeGreaterThanOrEqual(0.7);
      expect(k.life).toBeLessThanOrEqual(1.5);
    }
    expect(LAYING_RIPPLE.cord).toBe('laying');
  });
});
