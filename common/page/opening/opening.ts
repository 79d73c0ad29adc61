// The studio opening: a storm over the whole window while the page's works
// run, then a clearing with the credit, then it leaves. A failed work keeps
// it on screen with its failure line.
import { advance_sky, create_pace, create_sky, draw_sky, type Drop } from './sky.js';
export interface StudioIntroOptions {
  ready_sound_url?: string;
  storm_music_url?: string;
  clearing_music_url?: string;
  font_normal_url?: string;
  font_oblique_url?: string;
  font_family?: string;
  fonts_ready?: Promise<unknown>;
  parent?: HTMLElement;
  language?: string;
  line_ms?: number;
}

type Work<T> = Promise<T> | (() => Promise<T> | T);

export interface StudioIntro {
  start(): StudioIntro;
  until<T>(work: Work<T>): Promise<T>;
  readonly finished: Promise<void>;
}

const LINES: Record<'pt' | 'en', { loading: string[]; failed: string; credit: string }> = {
  pt: {
    loading: ['acordando o brindlow…', 'lendo o chão…', 'conferindo a linhagem…', 'esperando o mundo…', 'a tempestade está passando…'],
    failed: 'o brindlow não pôde abrir agora.',
    credit: 'brindlow',
  },
  en: {
    loading: ['waking the brindlow…', 'reading the ground…', 'checking the lineage…', 'waiting for the world…', 'the storm is passing…'],
    failed: 'the brindlow could not open now.',
    credit: 'brindlow',
  },
};

const STORM_MIN_MS = 1200;
const CLEARING_MS = 900;
const FAILED_RAIN_MS = 3000;
const WAITING_RAIN_MS = 8000;
const SHOWER_EVERY_MS = 30000;
const SHOWER_MS = 1500;
const SHOWER_DROPS = 4;

function language_of(options: StudioIntroOptions): 'pt' | 'en' {
  const doc = globalThis.document?.documentElement?.lang;
  const nav = (globalThis as { navigator?: { language?: string } }).navigator?.language;
  const lang = (options.language ?? (doc || nav || '')).toLowerCase();
  return lang.startsWith('pt') ? 'pt' : 'en';
}

function play(url: string | undefined, loop = false): HTMLAudioElement | null {
  if (!url || typeof Audio === 'undefined') return null;
  try {
    const a = new Audio(url);
    a.loop = loop;
    a.volume = 0.6;
    // Without a gesture the browser may refuse: the opening stays silent.
    const p = a.play() as Promise<void> | undefined;
    p?.catch(() => undefined);
    return a;
  } catch {
    return null;
  }
}

export function create_studio_intro(options: StudioIntroOptions = {}): StudioIntro {
  const texts = LINES[language_of(options)];
  const line_ms = options.line_ms ?? 6500;
  let started = false;
  let pending = 0;
  let failed = false;
  let leaving = false;
  let shown_at = 0;
  let line_index = 0;
  let line_timer: ReturnType<typeof setInterval> | null = null;
  let frame: number | null = null;
  let shower_timer: ReturnType<typeof setTimeout> | null = null;
  let stop_sky = () => {};
  let repaint = () => {};
  let storm: HTMLAudioElement | null = null;
  let root: HTMLElement | null = null;
  let line: HTMLElement | null = null;
  let resolve_finished!: () => void;
  const finished = new Promise<void>((r) => { resolve_finished = r; });

  const set_line = (text: string) => { if (line) line.textContent = text; };

  const draw = (canvas: HTMLCanvasElement) => {
    const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    if (!ctx || typeof requestAnimationFrame !== 'function') return;
    const doc = globalThis.document;
    const hidden = () => doc?.visibilityState === 'hidden';
    const sky = create_sky(120);
    const pace = create_pace();
    let shower: Drop[] = [];
    let shown: Drop[] = sky.drops;
    let mode: 'rain' | 'still' | 'shower' = 'rain';
    let failed_t: number | null = null;
    let rain_t: number | null = null;
    let shower_pace = create_pace(1000 / 15);
    let shower_t = 0;
    let last_t: number | null = null;
    let w = 1;
    let h = 1;
    // Setting a canvas's size reallocates and clears it: only when the window changes.
    const size = () => {
      w = canvas.width = canvas.clientWidth || 1;
      h = canvas.height = canvas.clientHeight || 1;
    };
    const paint = () => draw_sky(ctx, sky, w, h, root?.dataset.phase === 'clearing', shown);
    const request = () => {
      if (frame === null && !hidden()) { last_t = null; frame = requestAnimationFrame(tick); }
    };
    // After a failure the storm settles into a still frame, with a few drops now and then.
    const settle = () => {
      mode = 'still';
      shown = sky.drops;
      sky.flash = 0;
      paint();
      shower_timer = setTimeout(() => {
        shower_timer = null;
        mode = 'shower';
        shower = create_sky(SHOWER_DROPS).drops;
        for (const d of shower) d.y = 0;
        shown = sky.drops.concat(shower);
        shower_t = 0;
        shower_pace = create_pace(1000 / 15);
        request();
      }, SHOWER_EVERY_MS);
    };
    const tick = (t: number) => {
      frame = null;
      if (hidden()) return;
      const dt = last_t === null ? 0 : t - last_t;
      last_t = t;
      if (mode === 'rain') {
        advance_sky(sky, dt, root?.dataset.phase === 'storm');
        rain_t ??= t;
        if (failed) failed_t ??= t;
        // A long wait or a failure keeps its rain but stops paying for it every frame.
        if ((failed_t !== null && t - failed_t >= FAILED_RAIN_MS) || (!leaving && t - rain_t >= WAITING_RAIN_MS)) { settle(); return; }
      } else if (mode === 'shower') {
        for (const d of shower) d.y = Math.min(1.2, d.y + d.v * 0.00072 * dt);
        shower_t += dt;
        if (shower_t >= SHOWER_MS) { settle(); return; }
      }
      if ((mode === 'shower' ? shower_pace : pace).due(t)) paint();
      frame = requestAnimationFrame(tick);
    };
    const on_visibility = () => {
      if (hidden()) {
        if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
        frame = null;
      } else if (mode !== 'still') request();
    };
    const on_resize = () => { size(); if (mode === 'still') paint(); };
    repaint = () => { if (mode === 'still') paint(); };
    doc?.addEventListener?.('visibilitychange', on_visibility);
    globalThis.addEventListener?.('resize', on_resize);
    stop_sky = () => {
      doc?.removeEventListener?.('visibilitychange', on_visibility);
      globalThis.removeEventListener?.('resize', on_resize);
      if (shower_timer) clearTimeout(shower_timer);
      if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
      frame = null;
    };
    size();
    request();
  };

  const load_fonts = () => {
    const family = options.font_family;
    const F = (globalThis as { FontFace?: typeof FontFace }).FontFace;
    const fonts = globalThis.document?.fonts as (FontFaceSet & { add?: (f: FontFace) => void }) | undefined;
    if (!family || !F || !fonts?.add) return;
    for (const [url, style] of [[options.font_normal_url, 'normal'], [options.font_oblique_url, 'italic']] as const) {
      if (!url) continue;
      try {
        const face = new F(family, `url(${url})`, { style });
        fonts.add(face);
        face.load().catch(() => undefined);
      } catch { /* the lettering falls back to the page's font */ }
    }
  };

  const leave = () => {
    if (leaving || failed || pending > 0 || !started) return;
    leaving = true;
    const wait = Math.max(0, STORM_MIN_MS - (Date.now() - shown_at));
    setTimeout(async () => {
      if (failed) return;
      await Promise.resolve(options.fonts_ready).catch(() => undefined);
      if (line_timer) clearInterval(line_timer);
      storm?.pause();
      play(options.ready_sound_url);
      play(options.clearing_music_url);
      if (root) {
        root.dataset.phase = 'clearing';
        set_line(texts.credit);
        repaint();
      }
      setTimeout(() => {
        stop_sky();
        root?.remove();
        globalThis.document?.documentElement?.setAttribute('data-opened', '');
        resolve_finished();
      }, CLEARING_MS);
    }, wait);
  };

  const intro: StudioIntro = {
    start() {
      if (started) return intro;
      started = true;
      shown_at = Date.now();
      const doc = globalThis.document;
      if (doc) {
        load_fonts();
        root = doc.createElement('div');
        root.className = 'studio-intro';
        root.dataset.phase = 'storm';
        root.setAttribute('role', 'status');
        const canvas = doc.createElement('canvas');
        canvas.className = 'studio-intro-sky';
        line = doc.createElement('p');
        line.className = 'studio-intro-line';
        if (options.font_family) line.style.fontFamily = `"${options.font_family}", sans-serif`;
        root.append(canvas, line);
        (options.parent ?? doc.body).append(root);
        draw(canvas);
      }
      set_line(texts.loading[0]);
      line_timer = setInterval(() => {
        if (pending === 0 || failed) return;
        line_index = (line_index + 1) % texts.loading.length;
        set_line(texts.loading[line_index]);
      }, line_ms);
      storm = play(options.storm_music_url, true);
      queueMicrotask(leave);
      return intro;
    },
    async until<T>(work: Work<T>): Promise<T> {
      pending += 1;
      try {
        const value = await (typeof work === 'function' ? (work as () => Promise<T> | T)() : work);
        pending -= 1;
        queueMicrotask(leave);
        return value;
      } catch (e) {
        pending -= 1;
        failed = true;
        if (line_timer) clearInterval(line_timer);
        storm?.pause();
        if (root) root.dataset.phase = 'failed';
        set_line(texts.failed);
        throw e;
      }
    },
    finished,
  };
  return intro;
}
