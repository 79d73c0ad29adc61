// A small worker that signs world commands with the device seed, so that a
// signature (tens of ms, sometimes hundreds) never stalls the page thread.
import { device_sign } from '/vendor/artifact.js';

const scope = globalThis as unknown as { postMessage(m: unknown): void; onmessage: ((e: MessageEvent) => void) | null };
scope.onmessage = (e: MessageEvent) => {
  const { id, seed, value } = e.data ?? {};
  try {
    scope.postMessage({ id, signature: device_sign(seed, value) });
  } catch (error) {
    scope.postMessage({ id, error: String((error as Error)?.message ?? error) });
  }
};
