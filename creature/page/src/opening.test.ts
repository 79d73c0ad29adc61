// @vitest-environment happy-dom
// The studio opening: its loading lines, its result, its failure.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_studio_intro } from '../../../common/page/opening/opening.js';

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '';
  document.documentElement.removeAttribute('data-opened');
});
afterEach(() => { vi.useRealTimers(); });

const line = () => document.querySelector('.studio-intro-line')?.textContent;

describe('the studio opening', () => {
  it('covers the window at once, changes its line every 6.5 s in the page language and returns the work', async () => {
    document.documentElement.lang = 'en-GB';
    const intro = create_studio_intro();
    expect(intro.start()).toBe(intro);
    intro.start();
    expect(document.querySelectorAll('.studio-intro')).toHaveLength(1);
    let release!: (v: number) => void;
    const work = intro.until(new Promise<number>((r) => { release = r; }));
    const first = line();
    await vi.advanceTimersByTimeAsync(6499);
    expect(line()).toBe(first);
    await vi.advanceTimersByTimeAsync(1);
    expect(line()).not.toBe(first);
    expect(line()).toMatch(/^[a-z ]+…$/);
    release(42);
    await expect(work).resolves.toBe(42);
    let finished = false;
    void intro.finished.then(() => { finished = true; });
    await vi.advanceTimersByTimeAsync(5000);
    expect(finished).toBe(true);
    expect(document.querySelector('.studio-intro')).toBeNull();
    expect(document.documentElement.hasAttribute('data-opened')).toBe(true);
  });

  it('shows its failure line in Portuguese and never finishes after a failed work', async () => {
    document.documentElement.lang = 'pt-BR';
    const intro = create_studio_intro().start();
    expect(line()).toBe('acordando o brindlow…');
    const failed = intro.until(() => Promise.reject(new Error('BRINDLOW_X')));
    await expect(failed).rejects.toThrow('BRINDLOW_X');
    let finished = false;
    void intro.finished.then(() => { finished = true; });
    await vi.advanceTimersByTimeAsync(60000);
    expect(finished).toBe(false);
    expect(line()).toBe('o brindlow não pôde abrir agora.');
    expect(document.querySelector('.studio-intro')!.getAttribute('data-phase')).toBe('failed');
  });
});

describe('the opening at rest', () => {
  // A display of 60 Hz under fake timers, counting the frames asked for and the canvas sizes set.
  const rig = () => {
    let frames = 0;
    let paints = 0;
    let sizes = 0;
    vi.stubGlobal('requestAnimationFrame', (cb: (t: number) => void) => {
      frames += 1;
      return setTimeout(() => cb(performance.now()), 16) as unknown as number;
    });
    vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id));
    const ctx = { fillRect: () => { paints += 1; }, beginPath() {}, moveTo() {}, lineTo() {}, stroke() {}, fillStyle: '', strokeStyle: '' };
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
    const width = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, 'width')!;
    vi.spyOn(HTMLCanvasElement.prototype, 'width', 'set').mockImplementation(function (this: HTMLCanvasElement, v: number) {
      sizes += 1;
      width.set!.call(this, v);
    });
    return { frames: () => frames, paints: () => paints, sizes: () => sizes };
  };
  afterEach(() => { vi.unstubAllGlobals(); vi.restoreAllMocks(); });

  it('sizes its canvas only on resize, settles to a still frame after a failure and rains a few drops now and then', async () => {
    document.documentElement.lang = 'en';
    const r = rig();
    const intro = create_studio_intro().start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.frames()).toBeGreaterThan(50);
    expect(r.sizes()).toBe(1);
    window.dispatchEvent(new Event('resize'));
    expect(r.sizes()).toBe(2);
    await intro.until(() => Promise.reject(new Error('BRINDLOW_X'))).catch(() => undefined);
    await vi.advanceTimersByTimeAsync(4000);
    const settled = r.frames();
    const painted = r.paints();
    await vi.advanceTimersByTimeAsync(25000);
    expect(r.frames()).toBe(settled);
    expect(r.paints()).toBe(painted);
    // One shower of a second and a half, then still again.
    await vi.advanceTimersByTimeAsync(10000);
    const shower = r.frames() - settled;
    expect(shower).toBeGreaterThan(20);
    expect(shower).toBeLessThan(120);
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.frames() - settled).toBe(shower);
    expect(line()).toBe('the brindlow could not open now.');
  });

  it('asks for no frame while the window is hidden and rains again when shown', async () => {
    const r = rig();
    let state: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    void create_studio_intro().start().until(new Promise(() => {}));
    await vi.advanceTimersByTimeAsync(500);
    state = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(100);
    const before = r.frames();
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.frames()).toBe(before);
    state = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(500);
    expect(r.frames()).toBeGreaterThan(before + 20);
  });

  it('settles the same way while it waits long for its work, and clears once the work is done', async () => {
    const r = rig();
    const intro = create_studio_intro().start();
    let release!: () => void;
    const work = intro.until(new Promise<void>((res) => { release = res; }));
    await vi.advanceTimersByTimeAsync(9000);
    const settled = r.frames();
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.frames()).toBe(settled);
    const painted = r.paints();
    release();
    await work;
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.paints()).toBeGreaterThan(painted);
    expect(document.querySelector('.studio-intro')).toBeNull();
  });
});
