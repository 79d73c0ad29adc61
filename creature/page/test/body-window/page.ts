// The living page's body alone in the creature window: a fixture form on the
// real field and painters, the companion's "body:" told as the page tells it,
// paused while the page is hidden as the conductor pauses it. The title
// reports the field: "body:RENDERER:PARTICLES:COST:DRAWN:PAUSED:SIZE".
import { fixture_form } from '../../src/field/fixtures.js';
import { living_body } from '../../src/living-body.js';

const tell = (t: string) => (globalThis as unknown as { chrome: { webview: { postMessage(t: string): void } } }).chrome.webview.postMessage(t);
const canvas = document.getElementById('creature') as HTMLCanvasElement;
const life = { identity: 'window:body', mode: 'companion', awake: true };
const body = living_body({ canvas, life: () => life, global: globalThis as never });
body.show(fixture_form({ n: 7, radius: 0.2, hue: 190 }));
body.reset();
body.paused(false);

let box = 0;
const report = () => {
  const d = body.diagnostics();
  const size = Math.round(2 * d.reach * (devicePixelRatio || 1));
  if (size > 0 && Math.abs(size - box) > 0.1 * box) {
    box = size;
    tell('body:' + size);
  }
  tell(`title:body:${d.renderer}:${d.particles}:${d.cost.toFixed(1)}:${d.drawn}:${d.render_paused}:${box}`);
};
setInterval(report, 250);
document.addEventListener('visibilitychange', () => body.paused(document.visibilityState === 'hidden'));
(globalThis as unknown as Record<string, unknown>).brindlow_close = () => tell('closed');
requestAnimationFrame(() => tell('opened'));
