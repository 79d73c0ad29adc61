// The stage's quality steps and the controller that picks one from measured
// frame times: drop by the cost ratio when slow, climb after a run of good
// windows, never back to a step once found too slow.

export interface QualityStep {
  name: string;
  warp: number;
  octaves: number;
  scale: number;
}

export const QUALITY_STEPS: readonly QualityStep[] = [
  { name: "pleno", warp: 2, octaves: 5, scale: 1 },
  { name: "denso", warp: 2, octaves: 4, scale: 0.72 },
  { name: "corrente", warp: 1, octaves: 4, scale: 0.6 },
  { name: "raso", warp: 1, octaves: 3, scale: 0.5 },
  { name: "liso", warp: 0, octaves: 3, scale: 0.4 },
  { name: "quieto", warp: 0, octaves: 2, scale: 0.3 },
];

export const stepCost = (s: QualityStep): number => (2 * s.warp + 1) * s.octaves * 4 * s.scale * s.scale;

export const SLOW_MS = 20;
export const GOOD_MS = 12;
export const WINDOW = 6;
export const SETTLED_WINDOW = 45;
export const CLIMB_AFTER = 6;

export interface QualityChange {
  step: number;
  name: string;
  scale: number;
  mean_ms: number;
}

export class QualityController {
  step = 0;
  settled = false;
  // The mean of the last full window of frames.
  mean_ms = 0;
  private slow = new Set<number>();
  private good = 0;
  private quiet = 0;
  private sum = 0;
  private count = 0;

  constructor(private readonly onChange: (c: QualityChange) => void = () => {}) {}

  get current(): QualityStep {
    return QUALITY_STEPS[this.step];
  }

  /** One frame's time; answers true when the step changed. */
  frame(ms: number): boolean {
    if (!Number.isFinite(ms) || ms < 0) return false;
    this.sum += ms;
    this.count++;
    if (this.count < (this.settled ? SETTLED_WINDOW : WINDOW)) return false;
    const mean = this.sum / this.count;
    this.mean_ms = mean;
    this.sum = 0;
    this.count = 0;
    return this.window(mean);
  }

  private window(mean: number): boolean {
    const before = this.step;
    if (mean > SLOW_MS) {
      this.slow.add(this.step);
      const budget = stepCost(this.current) * (SLOW_MS / mean);
      let next = this.step + 1;
      while (next < QUALITY_STEPS.length - 1 && stepCost(QUALITY_STEPS[next]) > budget) next++;
      this.step = Math.min(next, QUALITY_STEPS.length - 1);
      this.good = 0;
    } else if (mean < GOOD_MS) {
      this.good++;
      if (this.good >= CLIMB_AFTER) {
        this.good = 0;
        if (this.step > 0 && !this.slow.has(this.step - 1)) this.step--;
      }
    } else {
      this.good = 0;
    }
    if (this.step !== before) {
      this.settled = false;
      this.quiet = 0;
      this.onChange({ step: this.step, name: this.current.name, scale: this.current.scale, mean_ms: Math.round(mean * 10) / 10 });
      return true;
    }
    if (!this.settled && ++this.quiet >= 2) this.settled = true;
    return false;
  }
}

/**
 * Whether the stage should draw only every other frame: settled at the
 * cheapest step and still slow (software GL), where each canvas update costs
 * the page a composited frame and the slow aurora loses nothing by it.
 */
export function thinDraws(c: QualityController): boolean {
  return c.settled && c.step === QUALITY_STEPS.length - 1 && c.mean_ms > SLOW_MS;
}
