// Quiet reopening after the life's worker stopped by itself: at most three in
// ten minutes, counted in the tab's storage; without that storage, never.
export const REOPEN_KEY = 'brindlow.reopen';
export const REOPEN_LIMIT = 3;
export const REOPEN_WINDOW_MS = 600000;
export const REOPEN_PAUSE_MS = 2000;

// Whether a reopen may run now; records it and sets the quiet mark when so.
export function record_reopen(storage_of: () => Storage, now: number): boolean {
  try {
    const storage = storage_of();
    let times: number[] = [];
    const raw = storage.getItem(REOPEN_KEY);
    if (raw) {
      const parsed = JSON.parse(raw);
      if (Array.isArray(parsed)) times = parsed.filter((t) => typeof t === 'number' && now - t < REOPEN_WINDOW_MS);
    }
    if (times.length >= REOPEN_LIMIT) return false;
    storage.setItem(REOPEN_KEY, JSON.stringify([...times, now]));
    storage.setItem(REOPEN_KEY + '.quiet', '1');
    return true;
  } catch {
    // A reopen that cannot be counted could loop.
    return false;
  }
}

// Whether this load is a quiet reopen; the mark holds for one load only.
export function take_quiet_mark(storage_of: () => Storage): boolean {
  try {
    const storage = storage_of();
    const quiet = storage.getItem(REOPEN_KEY + '.quiet') === '1';
    storage.removeItem(REOPEN_KEY + '.quiet');
    return quiet;
  } catch {
    return false;
  }
}
