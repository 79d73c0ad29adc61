// The being worker: every page worker runs this script. Workers have no
// local storage, and the engine refuses to start while one is visible.
Object.defineProperty(globalThis, 'localStorage', { value: null, configurable: true, writable: true });

import { create_being_hearing } from './being-hearing.js';
import { create_being_service } from './being-service.js';
import { engine_kindler } from './engine-kindler.js';
import { bear_simulation_egg, deliver_simulation_egg, receive_simulation_egg } from '../simulation/birth.js';
import { genome_hash } from '../simulation/genome.js';
import { text_of } from '../simulation/codes.js';
import { cords_of_life, create_mesh_cords } from './mesh-cords.js';

const scope = globalThis as unknown as {
  postMessage(m: unknown): void;
  addEventListener(type: string, fn: (e: any) => void): void;
  onmessage: ((e: MessageEvent) => void) | null;
};
const post = (m: unknown) => scope.postMessage(m);

// The core raises its refusals outside any call: they end this worker's life.
scope.addEventListener('error', (e: ErrorEvent) => {
  e.preventDefault();
  post({ refused: text_of(e.error ?? e.message) });
});
scope.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
  e.preventDefault();
  post({ refused: text_of(e.reason) });
});

// The nest's cords; their messages reach the page as mesh messages.
const cords = cords_of_life(create_mesh_cords({ send: (m) => post({ mesh: m }) }));

const service = create_being_service({
  post,
  cords,
  hearing: create_being_hearing(),
  kindler: engine_kindler,
  genome_digest: genome_hash,
  birth: {
    bear_egg: bear_simulation_egg as never,
    deliver_egg: deliver_simulation_egg as never,
    receive_egg: receive_simulation_egg as never,
  },
});
scope.onmessage = (e: MessageEvent) => service.receive(e.data);
