// The play mode in a page of the client's origin: the real game and input kit
// over the real hand landmarker, a stand-in mind that keeps the calibration
// and answers "playing", and a record of what the test reads.
import { install, mediapipe_recogniser, type HandRecogniser } from '../../../../common/page/input/index.js';
import { create_game } from '../../src/game.js';

type Rec = Record<string, any>;
const out = {
  asked: [] as Rec[], logged: [] as string[], prompts: [] as (string | null)[], opened: 0,
  frames: 0, hands: 0, landmarks: [] as number[], stats: null as unknown,
};
(window as any).__gesture = out;

let calibration: unknown = (window as any).__calibration ?? null;
const state = () => ({ phase: 'playing', modality: 'gesture', calibration, ink: [], pending: [] });
const reference = { t_id: 't1', device_id: 'd', screen_id: 's', scene: { width: 2, height: 2 },
  viewport: { width: 800, height: 600, scale: 1, orientation: 0, origin_x: 0, origin_y: 0 } };
let current: (HandRecogniser & { stats?(): unknown }) | null = null;

const surface = document.createElement('canvas');
surface.style.cssText = 'position:fixed;inset:0;width:100%;height:100%';
document.body.appendChild(surface);
const game = create_game({
  surface,
  command: async (r) => {
    out.asked.push(r);
    if (r.kind === 'calibration') calibration = r.value;
    return state();
  },
  spatial: () => reference,
  shell: () => {},
  log: (...a) => out.logged.push(a.map((x) => (x instanceof Error ? x.message : String(x))).join(' ')),
  install: (target, options, kinds) => {
    const kit = install(target, {
      ...options,
      recogniser: async (files) => {
        const r = await mediapipe_recogniser(files);
        out.opened += 1;
        current = r;
        return {
          start(on_hand, on_fail) {
            r.start((hand) => {
              out.frames += 1;
              if (hand) {
                out.hands += 1;
                if (out.landmarks.length < 50) out.landmarks.push(hand.landmarks.length);
              }
              on_hand(hand);
            }, on_fail);
          },
          stop: () => r.stop(),
        };
      },
    }, kinds);
    kit.on.prompt((d) => out.prompts.push(d));
    return kit;
  },
});
(window as any).__stats = () => current?.stats?.() ?? null;
game.update({ phase: 'armed', modality: 'gesture', calibration, ink: [], pending: [] });
