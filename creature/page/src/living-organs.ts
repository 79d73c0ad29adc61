// The organs the living page carries over the inert ones: the body field,
// its voice and ear, feeding through the shell's desk, touches on the body and
// the play mode, all speaking to the mind through the conductor, which is made
// after them.
import { create_contact, type PointerLike } from './desk/contact.js';
import { living_feeding } from './desk/feeding-organ.js';
import type { NativeChannel } from './desk/native-feeding.js';
import { game_organ } from './game.js';
import { living_sound } from './living-sound.js';
import { living_body, type BodyLife, type LivingBodyEnv } from './living-body.js';
import { inert_organs, type Organs } from './organs.js';
import type { PageTimers } from './page-timers.js';

export interface LivingConductor {
  life: { awake: boolean; asleep: boolean; simulation_confirmed: boolean } & BodyLife;
  workers: { ask(act: string, ...a: unknown[]): Promise<unknown>; readonly has_life: boolean };
}

export interface LivingOrgansDeps {
  canvas: HTMLCanvasElement | null;
  feeding_channel: NativeChannel;
  timers: PageTimers;
  shell(text: string): void;
  log?: (...a: unknown[]) => void;
  conductor: () => LivingConductor | null;
  // The body's painters, frames and clocks (tests); the page's own by default.
  body?: Omit<Partial<LivingBodyEnv>, 'canvas' | 'life'>;
}

export function living_organs(deps: LivingOrgansDeps): Organs {
  const organs = inert_organs();
  if (deps.canvas) organs.field = living_body({ global: globalThis, ...deps.body, canvas: deps.canvas, life: () => deps.conductor()?.life ?? null });
  // Asleep it eats nothing, yet a touch is what wakes it.
  const touchable = () => {
    const c = deps.conductor();
    return !!c && c.life.awake && c.life.simulation_confirmed && c.workers.has_life;
  };
  const interactive = () => touchable() && !deps.conductor()!.life.asleep;
  const mind = (act: string, ...a: unknown[]) => {
    const c = deps.conductor();
    return c ? c.workers.ask(act, ...a) : Promise.reject(new Error('BRINDLOW_THREAD_EMPTY'));
  };
  organs.feeding = living_feeding({
    channel: deps.feeding_channel,
    timers: { set_timeout: (fn, ms) => deps.timers.set(fn, ms), clear_timeout: (id) => deps.timers.clear(id as number) },
    ask: mind,
    enabled: interactive,
    show: (organism) => organs.field.organism?.(organism),
  });
  const contact = create_contact({
    hit: (x, y) => organs.field.touch_at?.(x, y) ?? null,
    observe: (observation) => mind('contact', observation),
    preview: (shown) => organs.field.preview?.(shown),
    enabled: touchable,
  });
  organs.contact = {
    begin: (event) => { contact.begin(event as PointerLike); },
    move: (event) => contact.move(event as PointerLike),
    end: (event, cancelled) => contact.end((event as PointerLike | undefined) ?? null, cancelled),
    tick: () => contact.tick(),
    active: () => contact.active(),
  };
  organs.play = game_organ({ surface: () => deps.canvas, shell: deps.shell, log: deps.log });
  Object.assign(organs, living_sound({ timers: deps.timers, conductor: deps.conductor, log: deps.log }));
  return organs;
}
