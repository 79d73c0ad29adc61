// Paces the mind's steps: a slow step raises the pace at once, and it falls
// back one slot after four quieter steps in a row.
export function create_learning_clock(interval: number) {
  if (typeof interval !== 'number' || !Number.isFinite(interval) || interval <= 0) throw new Error('BRINDLOW_LEARNING_INTERVAL');
  let slots = 1;
  let quiet_steps = 0;
  return (duration: number): number => {
    if (typeof duration !== 'number' || !Number.isFinite(duration) || duration < 0) throw new Error('BRINDLOW_LEARNING_ELAPSED');
    const needed = Math.min(4, Math.max(1, Math.ceil((duration * 1.5) / interval)));
    if (needed > slots) {
      slots = needed;
      quiet_steps = 0;
    } else if (needed < slots) {
      quiet_steps += 1;
      if (quiet_steps >= 4) {
        slots -= 1;
        quiet_steps = 0;
      }
    } else {
      quiet_steps = 0;
    }
    return Math.max(interval * slots - duration, duration / 2);
  };
}
