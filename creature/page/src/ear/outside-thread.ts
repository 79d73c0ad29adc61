// The analysis thread of the computer's output and the outside ear: one
// listener per origin; every sound of a packet is its own message, then
// "processed". Nothing heard leaves as samples.
import { create_listener, type Listener } from './listener';

interface Packet {
  samples: Float32Array;
  rate: number;
  source: 'microphone' | 'output';
  origin: string;
  reset: boolean;
  packet_id: number;
  stream_id: number;
}

export interface ThreadScope {
  postMessage(m: unknown): void;
}

export function create_outside_thread(scope: ThreadScope): (data: unknown) => void {
  let profiles: Record<string, { spectrum?: unknown } | undefined> = {};
  const listeners = new Map<string, Listener>();
  return (data) => {
    const m = data as Partial<Packet> & { profiles?: typeof profiles };
    if (m && m.profiles && typeof m.profiles === 'object') {
      profiles = m.profiles;
      return;
    }
    if (!m || !(m.samples instanceof Float32Array) || typeof m.origin !== 'string' || typeof m.rate !== 'number') return;
    const key = m.origin;
    let l = listeners.get(key);
    if (!l || l.rate !== m.rate || m.reset) {
      l = create_listener({
        rate: m.rate,
        origin: m.origin,
        source: m.source === 'microphone' ? 'microphone' : 'output',
        profile: profiles[key]?.spectrum,
      });
      listeners.set(key, l);
    }
    for (const event of l(m.samples)) scope.postMessage({ event, packet_id: m.packet_id, stream_id: m.stream_id });
    scope.postMessage({ processed: m.packet_id, stream_id: m.stream_id });
  };
}
