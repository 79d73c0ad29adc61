// The shell's output packets (base64 of little-endian float32 samples) on
// their way to the output's analysis thread.
import type { AudioPackets } from './packets';

const B64 = /^[A-Za-z0-9+/]*={0,2}$/;

const VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i++) VALUES['ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'.charCodeAt(i)] = i;

// Strict standard base64 (padded) of whole float32 samples; null otherwise.
export function decode_samples(data: unknown): Float32Array | null {
  if (typeof data !== 'string' || data.length % 4 !== 0 || !B64.test(data)) return null;
  const pad = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  const n = (data.length / 4) * 3 - pad;
  if (n % 4 !== 0) return null;
  const bytes = new Uint8Array(n);
  let o = 0;
  for (let i = 0; i < data.length; i += 4) {
    const a = VALUES[data.charCodeAt(i)];
    const b = VALUES[data.charCodeAt(i + 1)];
    const c = data[i + 2] === '=' ? 0 : VALUES[data.charCodeAt(i + 2)];
    const d = data[i + 3] === '=' ? 0 : VALUES[data.charCodeAt(i + 3)];
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    if (o < n) bytes[o++] = (v >> 16) & 255;
    if (o < n) bytes[o++] = (v >> 8) & 255;
    if (o < n) bytes[o++] = v & 255;
  }
  const view = new DataView(bytes.buffer);
  const out = new Float32Array(n / 4);
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

export type BrindlowOutput = (data: unknown, rate: unknown, sequence: unknown, origin?: unknown, own?: unknown) => Promise<boolean>;

export function create_brindlow_output(packets: AudioPackets): BrindlowOutput {
  let previous: number | null = null;
  return (data, rate, sequence, origin, own) => {
    const samples = decode_samples(data);
    if (!samples) return Promise.resolve(false);
    const seq = typeof sequence === 'number' && Number.isFinite(sequence) ? sequence : NaN;
    const reset = previous !== null && seq !== previous + 1;
    previous = seq;
    const from = typeof origin === 'string' && origin !== '' ? origin : 'windows-output';
    return packets.send(samples, rate, 'output', from, reset, own === true);
  };
}
