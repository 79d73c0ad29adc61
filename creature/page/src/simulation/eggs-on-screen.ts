// The eggs the nursery keeps on screen: in the shell each is a window of its
// own, told by "egg:" texts; in a plain browser they lie in a layer at the
// bottom of the page. A laying flashes around the body before they fly out.
import { egg_frames, egg_look, png_of } from './egg-light.js';

type Rec = Record<string, any>;

export const EGG_FRAMES = 24;
export const EGG_EVERY_MS = 180;
export const LAYING_RIPPLE = Object.freeze({ after: 0, attack: 0.15, length: 1.2, gain: 1, pitch: 0.12, pan: 0, cord: 'laying' });
export const SHARE_TITLE = 'um ovo do brindlow';
export const COPIED = 'convite do ovo copiado. cole para quem vai cuidar dele.';
export const COPIED_MS = 4000;
export const FLY_MS = 1300;
export const FLY_STAGGER_MS = 110;
export const LEAVE_PICKED_MS = 450;
export const LEAVE_MS = 900;
export const BURST_MS = 760;
export const BURST_LATEST_MS = 1060;
export const FLASH_MS = 2300;
export const SPARKS = 56;
export const DEFAULT_GLOW_HUE = 48;

export const egg_side = (ratio: number) => Math.round(96 * Math.min(Number.isFinite(ratio) && ratio > 0 ? ratio : 1, 4));

export interface Spark { angle: number; speed: number; size: number; hue: number; life: number }
export interface FlashState {
  glow: { radius: number; alpha: number } | null;
  ring: { radius: number; alpha: number } | null;
  sparks: Array<{ x: number; y: number; size: number; hue: number; alpha: number }>;
}

export function make_sparks(random: () => number, hue: number): Spark[] {
  return Array.from({ length: SPARKS }, () => ({
    angle: random() * 2 * Math.PI,
    speed: 0.25 + 0.45 * random(),
    size: 0.004 + 0.008 * random(),
    hue: hue + (random() * 2 - 1) * 25,
    life: 0.7 + 0.8 * random(),
  }));
}

// The flash `ms` after its start around (cx, cy); `side` is the page's smaller side.
export function flash_at(ms: number, side: number, cx: number, cy: number, sparks: readonly Spark[]): FlashState {
  if (ms < BURST_MS) {
    const p = Math.max(0, ms) / BURST_MS;
    return { glow: { radius: side * (0.08 + 0.22 * p), alpha: p * p }, ring: null, sparks: [] };
  }
  const s = (ms - BURST_MS) / 1000;
  const fade = Math.max(0, 1 - (ms - BURST_MS) / (FLASH_MS - BURST_MS));
  const q = Math.min(1, s / 0.6);
  const ring = q < 1 ? { radius: side * (0.06 + 0.5 * q), alpha: (1 - q) * fade } : null;
  const glow = fade > 0 ? { radius: side * 0.3, alpha: fade * fade * 0.6 } : null;
  const out: FlashState['sparks'] = [];
  for (const k of sparks) {
    const alpha = Math.max(0, 1 - s / k.life) * fade;
    if (alpha <= 0) continue;
    const d = (k.speed * side * (1 - Math.exp(-2.4 * s))) / 2.4;
    out.push({ x: cx + Math.cos(k.angle) * d, y: cy + Math.sin(k.angle) * d + 0.35 * side * s * s, size: k.size * side, hue: k.hue, alpha });
  }
  return { glow, ring, sparks: out };
}

export interface ShownEgg { key: string; being_id: string; landed: boolean }
export interface EggsNursery {
  on_screen(): Promise<Array<{ being_id: string; life: Rec; landed: boolean; tones?: unknown }>>;
  land(ids: string[]): Promise<unknown>;
  pick(id: string): Promise<string>;
  invitation(id: string): Promise<string>;
}

export interface EggsOptions {
  document: Document;
  nursery: EggsNursery;
  // The field's ripple, given a sound.
  ripple: (sound: Rec) => void;
  // The body's centre on the page (client pixels).
  centre: () => { x: number; y: number } | null;
  in_shell: () => boolean;
  tell: (text: string) => void;
  timers: { set(action: () => void, ms: number): number; clear(id: number): void };
  now: () => number;
  frame?: (run: () => void) => void;
  random?: () => number;
  navigator?: Rec;
  // The egg's cycle of frames (canvases), for tests that have no 2D context.
  frames?: (egg: { being_id: string; tones?: unknown }, side: number) => HTMLCanvasElement[];
  log?: (...a: unknown[]) => void;
}

export function create_eggs_on_screen(o: EggsOptions) {
  const doc = o.document;
  const view = doc.defaultView;
  const random = o.random ?? Math.random;
  const frame = o.frame ?? ((run: () => void) => { view?.requestAnimationFrame(() => run()); });
  const nav = o.navigator ?? (view?.navigator as unknown as Rec | undefined);
  const log = o.log ?? (() => undefined);
  const draw = o.frames ?? ((egg, side) => egg_frames(() => doc.createElement('canvas'), egg_look(egg.being_id, egg.tones as never), side, EGG_FRAMES));
  const ratio = () => view?.devicePixelRatio || 1;

  const shown = new Map<string, ShownEgg>();
  // Picked eggs keep their key: when the shell could not copy, its egg is clicked again.
  const picked = new Map<string, string>();
  let count = 0;
  let chain: Promise<unknown> = Promise.resolve();
  let closed = false;
  const serial = <T>(fn: () => Promise<T>): Promise<T> => {
    const run = chain.catch(() => undefined).then(fn);
    chain = run;
    return run;
  };

  // -- the layer at the bottom of the page (outside the shell)

  let layer: HTMLDivElement | null = null;
  const layered = new Map<string, { canvas: HTMLCanvasElement; frames: HTMLCanvasElement[]; born: number }>();
  let ticking: number | null = null;
  let notice: HTMLParagraphElement | null = null;
  let notice_timer: number | null = null;

  const the_layer = () => {
    if (layer) return layer;
    layer = doc.createElement('div');
    layer.className = 'egg-layer';
    layer.style.cssText = 'position:fixed;left:0;right:0;bottom:0;display:flex;justify-content:center;align-items:flex-end;gap:8px;'
      + 'pointer-events:none;z-index:20';
    doc.body.append(layer);
    return layer;
  };
  const paint_layer = () => {
    ticking = null;
    const now = o.now();
    for (const e of layered.values()) {
      const i = Math.floor((now - e.born) / EGG_EVERY_MS) % e.frames.length;
      const g = e.canvas.getContext('2d');
      if (!g) continue;
      g.clearRect(0, 0, e.canvas.width, e.canvas.height);
      g.drawImage(e.frames[i], 0, 0);
    }
    if (layered.size && !closed) ticking = o.timers.set(paint_layer, EGG_EVERY_MS);
  };
  const lay_in_page = (egg: ShownEgg, frames: HTMLCanvasElement[], side: number, fly: boolean, order: number) => {
    const c = doc.createElement('canvas');
    c.width = side;
    c.height = side;
    c.className = 'egg-light';
    c.dataset.key = egg.key;
    c.setAttribute('role', 'button');
    c.setAttribute('aria-label', SHARE_TITLE);
    c.style.cssText = `width:${side / ratio()}px;height:${side / ratio()}px;pointer-events:auto;cursor:pointer`;
    c.addEventListener('click', () => { void pick_in_page(egg.key); });
    the_layer().append(c);
    layered.set(egg.key, { canvas: c, frames, born: o.now() });
    if (fly && typeof c.animate === 'function') {
      const at = o.centre();
      const r = c.getBoundingClientRect();
      const dx = at ? at.x - (r.left + r.width / 2) : 0;
      const dy = at ? at.y - (r.top + r.height / 2) : 0;
      c.animate([{ transform: `translate(${dx}px,${dy}px) scale(0.3)`, opacity: 0 }, { transform: 'none', opacity: 1 }],
        { duration: FLY_MS, delay: FLY_STAGGER_MS * order, easing: 'cubic-bezier(.2,.7,.3,1)', fill: 'backwards' });
    }
    if (ticking === null) paint_layer();
  };
  const leave_in_page = (key: string, was_picked: boolean) => {
    const e = layered.get(key);
    if (!e) return;
    layered.delete(key);
    const ms = was_picked ? LEAVE_PICKED_MS : LEAVE_MS;
    e.canvas.style.pointerEvents = 'none';
    if (typeof e.canvas.animate === 'function') {
      const rise = was_picked ? `translateY(${-0.6 * e.canvas.height / ratio()}px)` : 'none';
      e.canvas.animate([{ opacity: 1, transform: 'none' }, { opacity: 0, transform: rise }], { duration: ms, fill: 'forwards' });
    }
    o.timers.set(() => e.canvas.remove(), ms);
  };
  const say_copied = () => {
    if (!notice) {
      notice = doc.createElement('p');
      notice.className = 'egg-notice';
      notice.setAttribute('role', 'status');
      notice.style.cssText = 'position:fixed;left:0;right:0;bottom:120px;text-align:center;margin:0;pointer-events:none;z-index:21';
      doc.body.append(notice);
    }
    notice.textContent = COPIED;
    notice.hidden = false;
    if (notice_timer !== null) o.timers.clear(notice_timer);
    notice_timer = o.timers.set(() => { notice_timer = null; if (notice) notice.hidden = true; }, COPIED_MS);
  };
  // True once the invitation left the page: shared, or copied with the notice.
  const hand_over = async (text: string): Promise<boolean> => {
    if (typeof nav?.share === 'function') {
      try {
        await nav.share({ title: SHARE_TITLE, text });
        return true;
      } catch (e) {
        if ((e as Error)?.name === 'AbortError') return false;
      }
    }
    try {
      await nav!.clipboard.writeText(text);
      say_copied();
      return true;
    } catch {
      return false;
    }
  };
  const pick_in_page = (key: string) => serial(async () => {
    const egg = shown.get(key);
    if (!egg) return;
    try {
      if (!(await hand_over(await o.nursery.invitation(egg.being_id)))) return;
      await o.nursery.pick(egg.being_id);
    } catch (e) {
      log('[Brindlow] the egg was not shared:', (e as Error)?.message ?? e);
      return;
    }
    shown.delete(key);
    leave_in_page(key, true);
  });

  // -- the laying flash

  let flash: HTMLCanvasElement | null = null;
  const lay_flash = (hue: number): Promise<void> => new Promise((burst) => {
    flash?.remove();
    const c = doc.createElement('canvas');
    c.className = 'laying-flash';
    c.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;pointer-events:none;z-index:30';
    doc.body.append(c);
    flash = c;
    const started = o.now();
    const sparks = make_sparks(random, hue);
    let burst_told = false;
    const at_burst = () => {
      if (burst_told) return;
      burst_told = true;
      burst();
    };
    // A page that does not paint still shows its eggs.
    o.timers.set(at_burst, BURST_LATEST_MS);
    const paint = () => {
      if (flash !== c) return;
      const ms = o.now() - started;
      if (ms >= BURST_MS) at_burst();
      if (ms >= FLASH_MS || closed) {
        c.remove();
        if (flash === c) flash = null;
        return;
      }
      const dpr = Math.min(ratio(), 2);
      const w = view?.innerWidth ?? 0;
      const h = view?.innerHeight ?? 0;
      if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
        c.width = Math.round(w * dpr);
        c.height = Math.round(h * dpr);
      }
      const g = c.getContext('2d');
      if (g) {
        const at = o.centre() ?? { x: w / 2, y: h / 2 };
        const side = Math.min(w, h) * dpr;
        const s = flash_at(ms, side, at.x * dpr, at.y * dpr, sparks);
        g.clearRect(0, 0, c.width, c.height);
        g.globalCompositeOperation = 'lighter';
        const cx = at.x * dpr;
        const cy = at.y * dpr;
        if (s.glow) {
          const light = g.createRadialGradient(cx, cy, 0, cx, cy, s.glow.radius);
          light.addColorStop(0, `hsla(${hue},100%,80%,${s.glow.alpha})`);
          light.addColorStop(1, `hsla(${hue},100%,60%,0)`);
          g.fillStyle = light;
          g.fillRect(cx - s.glow.radius, cy - s.glow.radius, 2 * s.glow.radius, 2 * s.glow.radius);
        }
        if (s.ring) {
          g.beginPath();
          g.arc(cx, cy, s.ring.radius, 0, 2 * Math.PI);
          g.lineWidth = 0.02 * side;
          g.strokeStyle = `hsla(${hue},100%,75%,${s.ring.alpha})`;
          g.stroke();
        }
        for (const k of s.sparks) {
          g.beginPath();
          g.arc(k.x, k.y, k.size, 0, 2 * Math.PI);
          g.fillStyle = `hsla(${k.hue},100%,70%,${k.alpha})`;
          g.fill();
        }
      }
      frame(paint);
    };
    frame(paint);
  });

  // -- showing and leaving

  const show = (egg: ShownEgg, source: { being_id: string; tones?: unknown }, fly: boolean, order: number) => {
    const side = egg_side(ratio());
    let frames: HTMLCanvasElement[];
    try {
      frames = draw(source, side);
    } catch (e) {
      log('[Brindlow] an egg was not drawn:', (e as Error)?.message ?? e);
      return false;
    }
    if (o.in_shell()) {
      o.tell('egg:show:' + JSON.stringify({ key: egg.key, side, every_ms: EGG_EVERY_MS, fly, frames: frames.map(png_of) }));
    } else {
      lay_in_page(egg, frames, side, fly, order);
    }
    return true;
  };
  const leave = (egg: ShownEgg) => {
    shown.delete(egg.key);
    if (o.in_shell()) o.tell('egg:gone:' + egg.key);
    else leave_in_page(egg.key, false);
  };

  const glow_hue = (tones: unknown) => {
    const v = (tones as number[][] | undefined)?.[3]?.[0];
    return typeof v === 'number' && Number.isFinite(v) ? ((v % 360) + 360) % 360 : DEFAULT_GLOW_HUE;
  };

  // A catalogue change: the eggs still waiting for care against those shown.
  const update = (catalog: Rec | null | undefined) => serial(async () => {
    if (closed || !catalog) return;
    const server_at = catalog.server_at;
    const expiry = catalog.simulation?.rules?.care_expiry_ms;
    if (!Number.isFinite(server_at) || !Number.isFinite(expiry)) return;
    const fresh = new Map<string, Rec>();
    for (const e of catalog.eggs ?? []) if (e?.being_id) fresh.set(e.being_id, e);
    const kept = await o.nursery.on_screen();
    const waiting = kept.filter((e) => {
      const care = (fresh.get(e.being_id) ?? e.life)?.last_care_at;
      return Number.isFinite(care) && care + expiry > server_at;
    });
    const ids = new Set(waiting.map((e) => e.being_id));
    for (const egg of [...shown.values()]) if (!ids.has(egg.being_id)) leave(egg);
    // A picked egg the shell still holds goes once it can no longer be received.
    for (const [key, id] of [...picked]) {
      const life = fresh.get(id);
      if (life && life.stage === 'egg' && !life.owner_id) continue;
      picked.delete(key);
      if (o.in_shell()) o.tell('egg:gone:' + key);
    }
    const on = new Set([...shown.values()].map((e) => e.being_id));
    const fresh_eggs = waiting.filter((e) => !on.has(e.being_id));
    if (!fresh_eggs.length) return;
    const laid = fresh_eggs.filter((e) => !e.landed);
    if (laid.length) {
      if (o.in_shell()) o.tell('egg:laying');
      o.ripple({ ...LAYING_RIPPLE });
      await lay_flash(glow_hue(laid[0].tones));
    }
    let order = 0;
    for (const e of fresh_eggs) {
      const egg = { key: 'e' + ++count, being_id: e.being_id, landed: e.landed };
      if (show(egg, e, !e.landed, e.landed ? 0 : order++)) shown.set(egg.key, egg);
    }
    if (laid.length) await o.nursery.land(laid.map((e) => e.being_id));
  });

  // The shell's click on an egg window.
  const brindlow_egg = (key: string) => serial(async () => {
    const again = picked.get(key);
    const egg = shown.get(key);
    const id = again ?? egg?.being_id;
    if (!id) {
      o.tell('egg:kept:' + key);
      return;
    }
    try {
      const text = again ? await o.nursery.invitation(id) : await o.nursery.pick(id);
      if (egg) shown.delete(key);
      picked.set(key, id);
      o.tell('egg:picked:' + key + ':' + text);
    } catch (e) {
      log('[Brindlow] the egg kept its invitation:', (e as Error)?.message ?? e);
      o.tell('egg:kept:' + key);
    }
  });

  const close = () => {
    closed = true;
    if (ticking !== null) o.timers.clear(ticking);
    ticking = null;
    flash?.remove();
    flash = null;
  };

  return { update, brindlow_egg, close, shown: () => [...shown.values()].map((e) => ({ ...e })) };
}
export type EggsOnScreen = ReturnType<typeof create_eggs_on_screen>;
