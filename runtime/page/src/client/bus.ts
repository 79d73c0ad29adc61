// The page's small event bus: listeners per event name, in registration order.

export interface BusEvent {
  event: string;
  payload: unknown;
}

export type BusListener = (ev: BusEvent) => unknown;

export interface Bus {
  on(event: string, fn: BusListener): () => void;
  emit(event: string, payload: unknown): void;
  count(event: string): number;
}

export interface BusOptions {
  record(origin: string, error: unknown): void;
  // Told when an event gains its first listener or loses its last one.
  onFirst?(event: string): void;
  onLast?(event: string): void;
}

export function createBus(opts: BusOptions): Bus {
  const table = new Map<string, BusListener[]>();
  const failed = (event: string, e: unknown) =>
    opts.record(`event.${event}`, event === "share" ? new Error("SHARE_CONSUMER_FAILED") : e);
  return {
    on(event, fn) {
      const list = table.get(event) ?? [];
      table.set(event, list);
      // Each registration is its own: the same function twice is removed once per remover.
      const entry: BusListener = (ev) => fn(ev);
      list.push(entry);
      if (list.length === 1) opts.onFirst?.(event);
      let removed = false;
      return () => {
        if (removed) return;
        removed = true;
        const i = list.indexOf(entry);
        if (i >= 0) list.splice(i, 1);
        if (list.length === 0) {
          table.delete(event);
          opts.onLast?.(event);
        }
      };
    },
    emit(event, payload) {
      const list = table.get(event);
      if (!list) return;
      for (const fn of [...list]) {
        try {
          const r = fn({ event, payload });
          if (r && typeof (r as Promise<unknown>).then === "function") {
            (r as Promise<unknown>).then(undefined, (e) => failed(event, e));
          }
        } catch (e) {
          failed(event, e);
        }
      }
    },
    count: (event) => table.get(event)?.length ?? 0,
  };
}
