// The opening's rain falls by time, and its pace follows how fast frames come.
import { describe, expect, it } from 'vitest';
import { advance_sky, create_pace, create_sky } from '../../../common/page/opening/sky.js';

const seeded = (seed: number) => () => ((seed = (seed * 16807) % 2147483647) / 2147483647);

describe('the sky', () => {
  it('falls the same over one long frame as over several short ones, and flashes only in the storm', () => {
    const a = create_sky(30, seeded(7));
    const b = create_sky(30, seeded(7));
    for (let i = 0; i < 6; i++) advance_sky(a, 16, false);
    advance_sky(b, 96, false);
    a.drops.forEach((d, i) => expect(d.y).toBeCloseTo(b.drops[i].y, 9));
    const calm = create_sky(1);
    for (let i = 0; i < 1000; i++) advance_sky(calm, 16, false, () => 0);
    expect(calm.flash).toBe(0);
    advance_sky(calm, 16, true, () => 0);
    expect(calm.flash).toBe(1);
  });
});

describe('the pace', () => {
  const run = (gaps: number[]) => {
    const pace = create_pace(1000 / 60);
    let t = 0;
    let drawn = 0;
    for (const g of gaps) { t += g; if (pace.due(t)) drawn += 1; }
    return { drawn, interval: pace.interval_ms };
  };
  it.each([
    ['frames on time are all drawn', Array(200).fill(16.7), 200, 1000 / 60],
    ['late frames halve the rate', Array(8).fill(40), 8, 1000 / 30],
    ['the rate never falls below twelve a second', Array(60).fill(200), 60, 1000 / 12],
  ])('%s', (_name, gaps, drawn, interval) => {
    const r = run(gaps as number[]);
    expect(r.drawn).toBe(drawn);
    expect(r.interval).toBeCloseTo(interval as number, 6);
  });
  it('comes back to the display rate once frames are on time again', () => {
    const pace = create_pace(1000 / 60);
    let t = 0;
    for (let i = 0; i < 8; i++) pace.due((t += 40));
    expect(pace.interval_ms).toBeGreaterThan(20);
    for (let i = 0; i < 2000; i++) pace.due((t += 1000 / 60));
    expect(pace.interval_ms).toBeCloseTo(1000 / 60, 6);
  });
});
