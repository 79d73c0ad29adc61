// Synthetic test signals (tests and the benchmark only).

export function tone(rate: number, seconds: number, hz: number | ((t: number) => number), amp = 0.3, harmonics = 1): Float32Array {
  const n = Math.round(rate * seconds);
  const out = new Float32Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const f = typeof hz === 'number' ? hz : hz(t);
    phase += (2 * Math.PI * f) / rate;
    let v = 0;
    for (let h = 1; h <= harmonics; h++) v += Math.sin(h * phase) / h;
    out[i] = amp * v;
  }
  return out;
}

export function concat(...parts: Float32Array[]): Float32Array {
  const out = new Float32Array(parts.reduce((s, p) => s + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Smooth edges so a tone starts and ends without a click.
export function fade(x: Float32Array, rate: number, seconds = 0.01): Float32Array {
  const n = Math.min(x.length >> 1, Math.round(rate * seconds));
  for (let i = 0; i < n; i++) {
    const g = 0.5 - 0.5 * Math.cos((Math.PI * i) / n);
    x[i] *= g;
    x[x.length - 1 - i] *= g;
  }
  return x;
}

// A deterministic noise source (xorshift), -1..1.
export function noise(seed = 1): () => number {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 2147483648 - 1;
  };
}

export function silence(rate: number, seconds: number): Float32Array {
  return new Float32Array(Math.round(rate * seconds));
}

// Feed a signal in blocks; collect sounds with the stream time at which each came.
export function run_blocks<S>(cut: (b: Float32Array) => S | undefined, x: Float32Array, rate: number, block = 128): Array<{ at: number; sound: S }> {
  const out: Array<{ at: number; sound: S }> = [];
  for (let i = 0; i < x.length; i += block) {
    const b = x.subarray(i, Math.min(x.length, i + block));
    const s = cut(b);
    if (s) out.push({ at: Math.min(x.length, i + block) / rate, sound: s });
  }
  return out;
}
