// Timers that count only the time the page runs: a resume from a freeze
// restarts every pending one with its full delay.
type Handle = unknown;
export interface TimerHooks {
  watch_resume: (fn: () => void) => void;
  set_timer: (fn: () => void, ms: number) => Handle;
  clear_timer: (handle: Handle) => void;
}
export interface PageTimers { set(action: () => void, ms: number): number; clear(id: number): void }

export function create_page_timers(hooks: TimerHooks): PageTimers {
  const entries = new Map<number, { ms: number; handle: Handle; action: () => void }>();
  let next = 1;
  const arm = (id: number) => {
    const e = entries.get(id)!;
    e.handle = hooks.set_timer(() => {
      if (!entries.has(id)) return;
      entries.delete(id);
      e.action();
    }, e.ms);
  };
  hooks.watch_resume(() => {
    for (const [id, e] of entries) {
      hooks.clear_timer(e.handle);
      arm(id);
    }
  });
  return {
    set(action, ms) {
      const id = next++;
      entries.set(id, { ms, handle: null, action });
      arm(id);
      return id;
    },
    clear(id) {
      const e = entries.get(id);
      if (!e) return;
      hooks.clear_timer(e.handle);
      entries.delete(id);
    },
  };
}

// The document's timers and its "resume" event.
export function document_timers(): PageTimers {
  return create_page_timers({
    watch_resume: (fn) => { globalThis.document?.addEventListener('resume', fn); },
    set_timer: (fn, ms) => setTimeout(fn, ms),
    clear_timer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
}
