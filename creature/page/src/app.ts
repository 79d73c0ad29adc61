// The creature page's main module: the conductor over the real document,
// ground, workers and the world file of this build.
import { create_studio_intro } from '../../../common/page/opening/opening.js';
import { create_conductor } from './conductor.js';
import * as engine from './engine.js';
import * as ground from './ground.js';
import { living_organs } from './living-organs.js';
import { document_timers } from './page-timers.js';
import { stains_organ } from './stains.js';

const hex = (b: ArrayBuffer) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
const digest = (name: string) => async (text: string) => hex(await crypto.subtle.digest(name, new TextEncoder().encode(text)));
// Kept out of the bundle: the world issue replaces the file.
const WORLD_URL = '/simulation/world.mjs';

const timers = document_timers();
// The organs reach the mind through the conductor made just below.
let conductor: ReturnType<typeof create_conductor> | null = null;
const organs = living_organs({
  canvas: document.getElementById('creature') as HTMLCanvasElement | null,
  feeding_channel: { listen: ground.feeding_transport.listen, post: (text) => ground.tell_shell(text) },
  timers,
  shell: (text) => ground.tell_shell(text),
  log: (...a) => console.log(...a),
  conductor: () => conductor,
});

conductor = create_conductor({
  ground,
  engine,
  load_world: () => import(/* @vite-ignore */ WORLD_URL),
  make_worker: () => new Worker('/creature/being.mjs', { type: 'module' }) as never,
  organs: { ...organs, stains: stains_organ({ transport: ground.stains_transport }) },
  timers,
  make_intro: () => create_studio_intro({
    ready_sound_url: '/sound/ready.mp3',
    storm_music_url: '/sound/storm.mp3',
    clearing_music_url: '/sound/clearing.mp3',
    font_normal_url: '/fonts/geosans-normal.ttf',
    font_oblique_url: '/fonts/geosans-oblique.ttf',
    font_family: 'Geosans',
    fonts_ready: document.fonts?.ready,
  }),
  document,
  window,
  session_storage: () => window.sessionStorage,
  reload: () => location.reload(),
  now: () => Date.now(),
  sha256_hex: digest('SHA-256'),
  sha512_hex: digest('SHA-512'),
  console,
  online: (fn) => window.addEventListener('online', fn),
});
void conductor.open();
