// In-place radix-2 Fourier transform. Tables are built once per length and
// kept, so the hot path allocates nothing.

interface Tables {
  reverse: Uint32Array;
  cos: Float64Array;
  sin: Float64Array;
}

const tables = new Map<number, Tables>();

function tables_for(n: number): Tables {
  let t = tables.get(n);
  if (t) return t;
  let bits = 0;
  while ((1 << bits) < n) bits++;
  const reverse = new Uint32Array(n);
  for (let i = 0; i < n; i++) {
    let r = 0;
    for (let b = 0; b < bits; b++) r |= ((i >>> b) & 1) << (bits - 1 - b);
    reverse[i] = r;
  }
  const half = n >>> 1;
  const cos = new Float64Array(half);
  const sin = new Float64Array(half);
  for (let i = 0; i < half; i++) {
    cos[i] = Math.cos((2 * Math.PI * i) / n);
    sin[i] = Math.sin((2 * Math.PI * i) / n);
  }
  t = { reverse, cos, sin };
  tables.set(n, t);
  return t;
}

export type Real = Float32Array | Float64Array;

// Forward: X[k] = sum x[n] e^(-2 pi i k n / N). Inverse divides by N.
export function fft(re: Real, im: Real, inverse = false): void {
  const n = re.length;
  if (im.length !== n || n < 1 || (n & (n - 1)) !== 0) {
    throw new RangeError('fft needs two arrays of one power-of-two length');
  }
  if (n === 1) return;
  const { reverse, cos, sin } = tables_for(n);
  for (let i = 0; i < n; i++) {
    const j = reverse[i];
    if (j > i) {
      let t = re[i]; re[i] = re[j]; re[j] = t;
      t = im[i]; im[i] = im[j]; im[j] = t;
    }
  }
  const sign = inverse ? 1 : -1;
  for (let size = 2; size <= n; size <<= 1) {
    const half = size >>> 1;
    const step = n / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0, w = 0; k < half; k++, w += step) {
        const wr = cos[w];
        const wi = sign * sin[w];
        const a = start + k;
        const b = a + half;
        const xr = re[b] * wr - im[b] * wi;
        const xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
    }
  }
  if (inverse) {
    for (let i = 0; i < n; i++) {
      re[i] /= n;
      im[i] /= n;
    }
  }
}
