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
