// One microphone's ear on the audio thread: echo reducer, then listener.
// Batches of events go to the page one at a time; while one is unanswered
// only the newest batch waits. Nothing is allocated per quantum when silent.
import { create_echo_reducer } from './echo';
import { create_listener, type EarEvent } from './listener';

export interface PortLike {
  postMessage(m: unknown): void;
}

export interface EarProcessorOptions {
  origin?: unknown;
  source?: unknown;
  profile?: unknown;
}

export interface EarProcessor {
  process(input: Float32Array | undefined): boolean;
  message(m: unknown): void;
  readonly closed: boolean;
}

export function create_ear_processor(rate: number, o: EarProcessorOptions, port: PortLike): EarProcessor {
  const origin = typeof o.origin === 'string' ? o.origin : 'default';
  const echo = create_echo_reducer(rate, 0.25);
  const listen = create_listener({ rate, origin, source: 'microphone', profile: o.profile });
  let delivery = 0;
  let unanswered = false;
  let waiting: EarEvent[] | null = null;
  let closed = false;

  function publish(events: EarEvent[]): void {
    if (unanswered) {
      waiting = events;
      return;
    }
    delivery++;
    unanswered = true;
    port.postMessage({ sounds: events, delivery });
  }

  return {
    process(input) {
      if (closed) return false;
      if (input && input.length > 0) {
        const events = listen(echo.reduce(input));
        if (events.length > 0) publish(events.slice());
      }
      return true;
    },
    message(m) {
      const msg = m as { received?: unknown; reference?: unknown; reset?: unknown; close?: unknown } | null;
      if (!msg || typeof msg !== 'object') return;
      if (msg.close === true) {
        closed = true;
        return;
      }
      if (msg.reference instanceof Float32Array) {
        echo.reference(msg.reference, msg.reset === true);
        return;
      }
      if (typeof msg.received === 'number' && msg.received === delivery && unanswered) {
        unanswered = false;
        if (waiting) {
          const w = waiting;
          waiting = null;
          publish(w);
        }
      }
    },
    get closed() {
      return closed;
    },
  };
}
