// Echo reducer: finds the loudspeaker's delay in what the microphone heard
// against the reference (what the computer played) and subtracts it once the
// same delay has been found twice in a row. A render quantum is too short to
// tell a delay apart, so the search runs over the microphone's last 1024
// samples, once per 1024 new ones; every block is then reduced with the
// confirmed delay and gain. Buffers are made once.

export interface EchoReducer {
  // What the computer played, at the microphone's rate.
  reference(samples: ArrayLike<number>, reset: boolean): void;
  // The block with the confirmed echo taken out (a buffer of the reducer's
  // own when subtracted, else the block itself).
  reduce(block: Float32Array): Float32Array;
  readonly delay: number; // the confirmed delay in samples, -1 when none
  readonly gain: number;
  reset(): void;
}

const SPAN = 1024;
const STEP = 16;
const NEAR = 15;
const FOLLOW = 32;
const SCORE = 0.8;
const MAX_GAIN = 4;
const PERIODIC = 0.98;

export function create_echo_reducer(rate: number, longest_s = 0.25): EchoReducer {
  if (!Number.isFinite(rate) || rate < 8000 || rate > 192000 || !Number.isFinite(longest_s) || longest_s <= 0 || longest_s > 2) {
    throw new Error('BREVIK_ECHO_CONFIGURATION');
  }
  const longest = Math.ceil(rate * longest_s);
  const size = longest + 8192;
  const ring = new Float32Array(size);
  const mic = new Float32Array(SPAN);
  let out = new Float32Array(128);
  let written = 0; // reference samples written
  let heard = 0; // microphone samples seen
  let since = 0; // microphone samples since the last search
  let last_found = -1;
  let confirmed = -1;
  let gain = 0;

  // Reference sample that played `back` samples before the newest one.
  const ref = (back: number) => ring[(((written - 1 - back) % size) + size) % size];
  // Microphone sample `back` samples before the newest one.
  const heard_at = (back: number) => mic[(((heard - 1 - back) % SPAN) + SPAN) % SPAN];

  function score(delay: number): [number, number] {
    let rb = 0;
    let rr = 0;
    let bb = 0;
    for (let back = 0; back < SPAN; back += 4) {
      const r = ref(delay + back);
      const b = heard_at(back);
      rb += r * b;
      rr += r * r;
      bb += b * b;
    }
    if (rr <= 0 || bb <= 0) return [0, 0];
    return [(rb * rb) / (rr * bb), rb / rr];
  }

  function periodic(delay: number): boolean {
    for (let lag = 32; lag <= 256; lag++) {
      let ab = 0;
      let aa = 0;
      let bb = 0;
      for (let back = 0; back < SPAN; back += 4) {
        const a = ref(delay + back);
        const b = ref(delay + back + lag);
        ab += a * b;
        aa += a * a;
        bb += b * b;
      }
      if (aa > 0 && bb > 0 && ab / Math.sqrt(aa * bb) > PERIODIC) return true;
    }
    return false;
  }

  function search(): void {
    let energy = 0;
    for (let back = 0; back < SPAN; back += 4) energy += heard_at(back) * heard_at(back);
    if (energy / (SPAN / 4) < 1e-6 || written < longest + SPAN + 256) {
      last_found = -1;
      confirmed = -1;
      return;
    }
    let best = -1;
    let best_score = -1;
    let best_gain = 0;
    const consider = (d: number) => {
      if (d < 0 || d > longest) return;
      const [s, g] = score(d);
      if (s > best_score) {
        best_score = s;
        best = d;
        best_gain = g;
      }
    };
    for (let d = 0; d <= longest; d += STEP) consider(d);
    const coarse = best;
    for (let d = coarse - NEAR; d <= coarse + NEAR; d++) consider(d);
    if (last_found >= 0) for (let d = last_found - FOLLOW; d <= last_found + FOLLOW; d++) consider(d);
    const accepted = best_score >= SCORE && Math.abs(best_gain) <= MAX_GAIN;
    const again = accepted && last_found >= 0 && Math.abs(best - last_found) <= FOLLOW;
    last_found = accepted ? best : -1;
    if (again && !periodic(best)) {
      confirmed = best;
      gain = best_gain;
    } else {
      confirmed = -1;
    }
  }

  function clear(): void {
    ring.fill(0);
    mic.fill(0);
    written = 0;
    heard = 0;
    since = 0;
    last_found = -1;
    confirmed = -1;
  }

  return {
    reference(samples, reset) {
      if (reset) clear();
      for (let i = 0; i < samples.length; i++) {
        const v = samples[i];
        ring[written % size] = Number.isFinite(v) ? v : 0;
        written++;
      }
    },
    reduce(block) {
      const n = block.length;
      for (let i = 0; i < n; i++) mic[(heard + i) % SPAN] = block[i];
      heard += n;
      since += n;
      if (since >= SPAN && heard >= SPAN) {
        since = 0;
        search();
      }
      if (confirmed < 0 || n > 8192) return block;
      if (out.length < n) out = new Float32Array(n);
      const o = out.length === n ? out : out.subarray(0, n);
      for (let i = 0; i < n; i++) o[i] = block[i] - gain * ref(confirmed + n - 1 - i);
      return o;
    },
    get delay() {
      return confirmed;
    },
    get gain() {
      return gain;
    },
    reset: clear,
  };
}
