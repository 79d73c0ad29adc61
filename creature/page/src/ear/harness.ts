// A page that runs the ear on the browser's own devices, worklet and worker
// (end-to-end tests only).
import { devices_of } from '../devices';
import { create_ear, type HeardEvent } from './ear';

declare const navigator: { mediaDevices: any };
declare const AudioContext: any;
declare const AudioWorkletNode: any;
declare const Worker: any;
declare const window: any;

const events: HeardEvent[] = [];
// The shell's packets pass here first: sequence gaps are counted.
let gaps = 0;
let last_sequence: number | null = null;
const global = new Proxy(window, {
  set(t, k, v) {
    if (k === 'brindlow_output' && typeof v === 'function') {
      t[k] = (d: unknown, r: unknown, seq: number, o: unknown, own: unknown) => {
        if (last_sequence !== null && seq !== last_sequence + 1) gaps++;
        last_sequence = seq;
        return v(d, r, seq, o, own);
      };
    } else t[k] = v;
    return true;
  },
});
const errors: string[] = [];
const ear = create_ear({
  env: {
    media: navigator.mediaDevices,
    create_context: () => new AudioContext(),
    create_worklet: (ctx, options) => new AudioWorkletNode(ctx, 'brindlow-ear', options),
    create_worker: () => new Worker('/ear/outside-thread.mjs', { type: 'module' }),
    devices_of,
    global,
    timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as number) },
    console: { error: (...a: unknown[]) => { errors.push(a.map(String).join(' ')); console.error(...a); } },
  },
  opened: () => (window.__opened = true),
});
ear.listen((e) => events.push(e));
window.__ear = ear;
window.__events = events;
window.__errors = errors;
ear.hearing(true);

// Inside a shell window (chrome.webview): ask for the output, and report.
const shell = window.chrome?.webview;
if (shell) {
  const report = (o: unknown) => shell.postMessage('report:' + JSON.stringify(o));
  ear.listen((e) => {
    const k = (e as { kind?: string }).kind ?? 'sound';
    const s = e as unknown as Record<string, unknown>;
    report({ mic: e.mic, kind: k, origin: s.origin, pitch: s.pitch, chroma: s.chroma, phase: s.phase, last: s.last, span: s.span, own: s.own });
  });
  let devices: unknown = null;
  const tick = () => {
    report({ state: ear.heard, errors, devices, gaps });
    navigator.mediaDevices.enumerateDevices().then((l: Array<{ kind: string; deviceId: string; label: string }>) => {
      devices = l.map((d) => [d.kind, d.deviceId.slice(0, 8), d.label]);
    });
    setTimeout(tick, 250);
  };
  const asked = () => {
    if (window.__opened) {
      shell.postMessage('sound');
      tick();
    } else setTimeout(asked, 50);
  };
  asked();
}
