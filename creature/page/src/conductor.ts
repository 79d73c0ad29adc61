// The creature page's conductor: opens the life, paces the mind's steps,
// saves, reports the phase to the window, answers the window's calls and
// closes in order. The algorithms live in the modules it wires together.
import { activity_code, create_activity, type Activity } from './activity.js';
import { STEP_MS } from './being.js';
import { open_at } from './field/hearing.js';
import type { WorkerLike } from './creature/conversation.js';
import { create_learning_clock } from './learning-clock.js';
import type { Organs, Voice } from './organs.js';
import type { PageTimers } from './page-timers.js';
import { create_perception_batch } from './perception-batch.js';
import { create_sound_router } from './sound-routing.js';
import { create_spatial, type Spatial, type SpatialReference } from './spatial.js';
import { create_workers, type Workers } from './workers.js';
import { create_nest, type NestTransport, type PageNest } from './nest.js';
import { memory_difference } from './memory-difference.js';
import { record_reopen, REOPEN_PAUSE_MS, take_quiet_mark } from './reopen.js';
export { memory_difference };

type Rec = Record<string, any>;

export const SAVE_MS = 12000;
export const NURSERY_EVERY_MS = 60000;
export { REOPEN_KEY, REOPEN_LIMIT, REOPEN_PAUSE_MS, REOPEN_WINDOW_MS } from './reopen.js';
export const SIMULATION_RETRY_MS = 5000;
export const DEFERRED_SAVE_MS = 1000;
export const CONTACT_TICK_MS = 50;
export const NURSERY_REPORT_MS = 600000;

export interface Ground {
  open_ground(): Promise<Rec>;
  open_engine(): Promise<Rec | null>;
  open_database(identifier: string): Promise<Rec>;
  keep_database(identifier: string, state: unknown): Promise<Rec>;
  keep_core(core: unknown): Promise<unknown>;
  keep_other?(reference: string): Promise<unknown>;
  residence_transport(request: unknown): Promise<unknown>;
  in_shell(): boolean;
  tell_shell(text: string): void;
  nest_transport?: NestTransport;
}

export interface EngineChecks {
  core_fits(core: unknown, being: string): Promise<boolean>;
  verify_being(core: Rec, ancestor: Rec): Promise<{ current: boolean }>;
  core_executes_here(core: Rec): Promise<{ executes: boolean; reason: string; execution?: Rec; migrated?: boolean }>;
  granted_candidate(core: Rec, execution: Rec): Rec;
  database_of(core: Rec): string;
  CORE_RUNTIME: string;
}

export interface Intro {
  start(): Intro;
  until<T>(work: Promise<T> | (() => Promise<T>)): Promise<T>;
  finished: Promise<void>;
}

export interface ConductorEnv {
  ground: Ground;
  engine: EngineChecks;
  load_world: () => Promise<Rec>;
  make_worker: () => WorkerLike;
  organs: Organs;
  timers: PageTimers;
  make_intro: () => Intro;
  document: Document;
  window: Window & typeof globalThis;
  session_storage: () => Storage;
  reload: () => void;
  now: () => number;
  sha256_hex: (text: string) => Promise<string>;
  sha512_hex: (text: string) => Promise<string>;
  console: Pick<Console, 'log' | 'warn'>;
  online?: (fn: () => void) => void;
}

// The mind's look is a record whose `egg` and `asleep` say so; a bare "egg" text counts too.
const look_says = (form: unknown, what: 'egg' | 'asleep') => {
  const look = (form as Rec | null)?.look;
  return look === what || (!!look && typeof look === 'object' && (look as Rec)[what] === true);
};
const egg_form = (form: unknown) => look_says(form, 'egg');
// The mind gives two numbers per neuron in one flat list; pairs are read too.
const pushes = (drive: unknown): Array<[number, number]> => {
  if (!Array.isArray(drive)) return [];
  const num = (v: unknown) => Number(v) || 0;
  if (drive.every((d) => typeof d === 'number')) {
    const out: Array<[number, number]> = [];
    for (let i = 0; i + 1 < drive.length; i += 2) out.push([num(drive[i]), num(drive[i + 1])]);
    return out;
  }
  return drive.map((d) => [num(d?.[0] ?? d?.x), num(d?.[1] ?? d?.y)]);
};

export function create_conductor(env: ConductorEnv) {
  const { ground, organs, document: doc } = env;
  const tell = (text: string) => ground.tell_shell(text);
  const activity: Activity = create_activity({ notify: tell });
  const clock = create_learning_clock(STEP_MS);

  const life = {
    identity: null as string | null,
    core: null as Rec | null,
    form: null as unknown,
    nodes: null as unknown,
    touch: null as unknown,
    residence: null as Rec | null,
    inheritance: null as unknown,
    awake: false,
    render_paused: true,
    fainted: false,
    simulation_confirmed: false,
    replaced: false,
    waiting: false,
    asleep: false,
    sound: false,
    heard: create_perception_batch<Rec>(32),
    sung: create_perception_batch<unknown>(64),
    observations: create_perception_batch<unknown>(64),
    // While one of its own grains sounds the creature's ear closes: {from, until, gain} in page ms.
    echoes: [] as Array<{ from: number; until: number; gain: number }>,
    voice: null as Voice | null,
    step_ms: null as number | null,
    mode: 'window' as 'companion' | 'window',
    box: null as number | null,
  };

  const take_form = (form: unknown) => {
    life.form = form;
    life.asleep = look_says(form, 'asleep');
  };

  let workers!: Workers;
  let page_nest: PageNest | null = null;
  let spatial: Spatial | null = null;
  let world: Rec | null = null;
  let simulation: Rec | null = null;
  let journal: Rec | null = null;
  let nursery: Rec | null = null;
  let views: Rec | null = null;
  let eggs: Rec | null = null;
  let residence: Rec | null = null;
  let engine_identity: Rec | null = null;
  let opening_run = false;
  let closing = false;
  let close_run: Promise<void> | null = null;
  let closed = false;
  let retry_timer: number | null = null;
  let retry_pending: (() => void) | null = null;
  let confirm_after = 0;
  let cloud_beat = 0;
  let held_reference: SpatialReference | null = null;
  let stepping = false;
  let loop_timer: number | null = null;
  let save_timer: number | null = null;
  let deferred: number | null = null;
  let last_paused_code = '';
  let care_since: number | null = null;
  let care_ms = 0;
  let nursery_started = false;
  let last_report: { reason: string; at: number } | null = null;
  let voice_logged = false;
  let life_generation = 0;
  let stopped = false;

  const canvas = () => doc.getElementById('creature') as HTMLCanvasElement | null;
  // A press on the body holds the egg: its care is counted and the bar says so.
  const hold = (since: number | null) => {
    const was = care_since !== null;
    care_since = since;
    if (was !== (since !== null)) views?.hold?.(since !== null);
  };
  const hidden = () => doc.visibilityState === 'hidden';
  const log = (...a: unknown[]) => env.console.log(...a);

  // -- phases

  const set_render = (paused: boolean) => {
    life.render_paused = paused;
    organs.field.paused(paused);
  };
  const hearing_open = () => life.sound && life.awake && !life.asleep && life.simulation_confirmed;
  // The ear's reflex now, over the grains still sounding (their echo lasts twice their length).
  const echo_openness = () => {
    const now = env.now();
    life.echoes = life.echoes.filter((e) => e.until >= now);
    return open_at(life.echoes.map((e) => ({ at: e.from / 1000, length: (e.until - e.from) / 2000, gain: e.gain })), now / 1000);
  };
  const on_grain = (grain: Rec) => {
    const now = env.now();
    const from = now + Math.max(0, Number(grain.after) || 0) * 1000;
    const gain = Number(grain.gain) || 0;
    life.echoes.push({ from, until: from + (Number(grain.length) || 0) * 2000, gain });
    // Bounded whatever the mind sings: the oldest echo goes first.
    if (life.echoes.length > 256) life.echoes.shift();
    organs.field.ripple(grain, 1);
    life.sung.push({ ...grain, at: from / 1000 });
  };
  const follow_sound = () => {
    organs.ear.hearing(hearing_open());
    life.voice?.sound(life.sound && life.awake && life.simulation_confirmed);
  };

  const pause_interactions = () => {
    organs.contact.end();
    organs.feeding.hover(false);
    organs.feeding.cancel?.();
    hold(null);
    page_nest?.pause();
    if (life.awake && workers.has_life) workers.ask('pause_interactions').catch(() => undefined);
  };

  const clear_batches = () => {
    life.heard.clear();
    life.sung.clear();
    life.observations.clear();
  };

  const pause_simulation = (failure: unknown) => {
    // A stopped life stays failed until the page opens again.
    if (stopped) return;
    organs.eggs.release();
    hold(null);
    care_ms = 0;
    pause_interactions();
    life.simulation_confirmed = false;
    set_render(true);
    organs.ear.hearing(false);
    clear_batches();
    life.voice?.pause();
    tell('push:0,0');
    confirm_after = env.now() + SIMULATION_RETRY_MS;
    const code = activity_code(failure, 'BRINDLOW_SIMULATION_UNCONFIRMED');
    if (code !== last_paused_code) {
      last_paused_code = code;
      log('[Brindlow] simulation paused:', code);
    }
    activity.set('paused', failure);
  };

  const stop_life = (failure: Error) => {
    stopped = true;
    life.awake = false;
    pause_interactions();
    set_render(true);
    organs.ear.hearing(false);
    clear_batches();
    organs.play.close('stop');
    life.voice?.pause();
    tell('push:0,0');
    activity.set('failed', failure);
    const m = failure.message ?? '';
    if (m.startsWith('BRINDLOW_THREAD_TIMEOUT:') || m === 'BRINDLOW_THREAD_MESSAGE' || m.startsWith('the being thread failed:')) reopen_life();
  };

  const reopen_life = () => {
    if (closing) return;
    if (record_reopen(env.session_storage, env.now())) env.timers.set(() => { if (!closing) env.reload(); }, REOPEN_PAUSE_MS);
  };

  // -- saving

  const save = async (durable: boolean, confirmed = life.simulation_confirmed) => {
    if (!life.awake || life.replaced || !confirmed) return;
    const generation = life_generation;
    try {
      const answer = await workers.ask(durable ? 'checkpoint' : 'project', organs.field.nodes());
      if (generation === life_generation && life.awake && answer?.residence !== undefined) life.residence = answer.residence;
    } catch (e) {
      log('[Brindlow] memory was not saved:', (e as Error)?.message ?? e);
    }
  };
  const save_soon = () => {
    if (deferred !== null) return;
    deferred = env.timers.set(() => {
      deferred = null;
      void save(false);
    }, DEFERRED_SAVE_MS);
  };

  // -- waiting and retries

  const clear_retry = () => {
    if (retry_timer !== null) env.timers.clear(retry_timer);
    retry_timer = null;
    retry_pending = null;
  };

  const wait_for = (failure: unknown, ground_now: Rec, identity: Rec) => {
    pause_simulation(failure);
    clear_retry();
    const retry = async () => {
      if (opening_run || hidden() || closing || life.awake) return;
      clear_retry();
      try {
        const fresh = await ground.open_ground();
        await open_simulation(fresh, identity);
      } catch (e) {
        wait_for(e, ground_now, identity);
      }
    };
    retry_pending = () => { void retry(); };
    retry_timer = env.timers.set(() => { void retry(); }, SIMULATION_RETRY_MS);
  };

  // -- the life

  const coordinate_residence = () => {
    if (!world?.create_residence || !engine_identity) return;
    residence?.close?.();
    const made = world.create_residence({
      seed: engine_identity.seed,
      spatial,
      transport: ground.residence_transport,
      journal: journal?.residence,
      actions: residence_actions(),
    });
    residence = made;
    (env.window as unknown as Rec).brindlow_call = (being: string) => made?.call?.(being);
    tell('residence:ready');
    made?.start?.();
  };

  const residence_actions = () => ({
    local: () => (life.core ? { being: life.core.being, awake: life.awake, generation: life.residence?.generation ?? 0 } : null),
    fence: async (request: unknown) => {
      life.awake = false;
      await organs.play.settle?.();
      set_render(true);
      organs.play.close('residence');
      organs.ear.hearing(false);
      life.voice?.pause();
      canvas()?.setAttribute('hidden', '');
      tell('residence:suspended');
      const memory = await workers.ask('fence', request);
      life.residence = memory?.space?.residence ?? life.residence;
      return memory;
    },
    suspend: async (recipient: unknown, context: Rec) => {
      const was_awake = life.awake;
      life.awake = false;
      try {
        await step_run;
        await organs.play.settle?.();
      } catch (e) {
        life.awake = was_awake;
        throw e;
      }
      if (was_awake) {
        set_render(true);
        organs.play.pause('transfer');
        organs.play.close('transfer');
        await workers.ask('keep');
      }
      organs.ear.hearing(false);
      life.voice?.pause();
      canvas()?.setAttribute('hidden', '');
      tell('residence:suspended');
      return workers.ask('transfer', recipient, context);
    },
    prepare: async (packet: unknown, source_public: string, context: Rec) => {
      if (life.awake) throw new Error('BRINDLOW_DESTINATION_OCCUPIED');
      await organs.play.settle?.();
      workers.end_life();
      // The world's life of the arriving being carries the keys its core is checked against.
      const arriving = (await simulation!.inspect(context.being_id)).life;
      const ancestor = { ...engine_identity!, simulation_life: arriving, transfer_source_public: source_public };
      const core = await workers.run_isolated('receive', packet, source_public, context, ancestor);
      const memories: string[] = [];
      for (let i = 0; i < 2; i++) {
        const probe = workers.probe('wake', core, env.now(), ancestor, await database_state(core), true, true, null, true);
        try {
          const woke = await probe.first;
          const memory = JSON.parse(woke?.memory ?? 'null');
          const residence = memory?.space?.residence ?? woke?.residence ?? {};
          if (woke?.active || memory?.identity !== context.being_id || residence.generation !== context.generation
            || (residence.transfer_id !== undefined && residence.transfer_id !== context.transfer_id)) throw new Error('BRINDLOW_TRANSFER_RECOVERY');
          memories.push(woke.memory);
        } finally {
          probe.conversation.end();
        }
      }
      if (memories[0] !== memories[1]) throw new Error('BRINDLOW_TRANSFER_RECOVERY');
      return core;
    },
    select: (core: Rec) => ground.keep_core(core),
    activate: async (core: Rec, context: Rec) => {
      await organs.play.settle?.();
      workers.end_life();
      const arriving = (await simulation!.inspect(core.being)).life;
      const ancestor = { ...engine_identity!, simulation_life: arriving };
      const woke = await workers.ask('wake', core, env.now(), ancestor, await database_state(core), true, true, null, false);
      if (!woke?.active) {
        const answer = await workers.ask('activate', context);
        if (!answer?.active) throw new Error('BRINDLOW_TRANSFER_FENCE');
        life.residence = answer.state?.residence ?? life.residence;
      } else if (woke.residence?.generation !== context.generation) {
        throw new Error('BRINDLOW_TRANSFER_FENCE');
      } else {
        life.residence = woke.residence;
      }
    },
    arrived: () => env.reload(),
    status: (status: string) => {
      if (status === 'pending' && !life.core) {
        life.waiting = false;
        set_render(true);
        canvas()?.setAttribute('hidden', '');
      }
    },
  });

  const start_nursery_loop = () => {
    if (nursery_started || !nursery) return;
    nursery_started = true;
    const tick = async () => {
      if (!hidden() && !closing) {
        try {
          const r = await nursery!.tick?.();
          if (r && typeof r.reason === 'string') {
            report('nursery:' + r.reason + ':' + Math.floor((r.active_ms ?? 0) / 60000) + ':' + Math.ceil((r.remaining_ms ?? 0) / 60000), r.reason);
          }
        } catch (e) {
          const code = activity_code(e, 'BRINDLOW_SIMULATION_NURSERY_FAILED');
          const found = /BRINDLOW_[A-Z_0-9]+/.exec(String((e as Error)?.message ?? e));
          const c = found ? found[0] : code;
          log('[Brindlow] eggs waiting:', c);
          report('nursery:failed:' + c, 'failed:' + c);
        }
      }
      env.timers.set(() => { void tick(); }, NURSERY_EVERY_MS);
    };
    env.timers.set(() => { void tick(); }, NURSERY_EVERY_MS);
  };
  const report = (text: string, reason: string) => {
    const now = env.now();
    if (last_report && last_report.reason === reason && now - last_report.at < NURSERY_REPORT_MS) return;
    last_report = { reason, at: now };
    tell(text);
  };

  const check_core = async (core: Rec, identity: Rec) => {
    if (!(await env.engine.core_fits(core, core?.being))) throw new Error('BRINDLOW_CORE_REFUSED');
    if (core.runtime !== env.engine.CORE_RUNTIME) throw new Error('BRINDLOW_CORE_RUNTIME_UNSUPPORTED');
    await env.engine.verify_being(core, identity);
    const here = await env.engine.core_executes_here(core);
    if (!here.executes) throw new Error('BRINDLOW_EXECUTION_UPDATE_REQUIRED');
    return here;
  };

  const database_state = (core: Rec) => ground.open_database(env.engine.database_of(core));

  const live = async (ground_now: Rec, identity: Rec, activation: Rec = {}): Promise<void> => {
    organs.stains.close();
    activity.set('restoring');
    const core = ground_now.core as Rec;
    const here = await check_core(core, identity);

    if (here.reason === 'granted' && !here.migrated) {
      const candidate = env.engine.granted_candidate(core, here.execution!);
      const old = await database_state(core);
      if (!old?.records?.length) throw new Error('BRINDLOW_RECOVERY_STATE_MISSING');
      await ground.keep_database(env.engine.database_of(candidate), { revision: '', records: old.records });
      const proofs: string[] = [];
      for (let i = 0; i < 2; i++) {
        const state = await database_state(candidate);
        const probe = workers.probe('wake', candidate, env.now(), identity, state, true, true, null, false);
        try {
          await probe.first;
          proofs.push(JSON.stringify(await probe.conversation.ask('continuity')));
        } finally {
          probe.conversation.end();
        }
      }
      const proof = JSON.parse(proofs[0]);
      const p = typeof proof === 'string' ? JSON.parse(proof) : proof;
      if (p?.being_id !== core.being || p?.format_version !== here.execution!.grant.migration_version || proofs[0] !== proofs[1]) {
        throw new Error('BRINDLOW_MIGRATION_CONTINUITY');
      }
      await activation.before_selection?.();
      await ground.keep_core(candidate);
      return live({ ...ground_now, core: candidate }, identity, activation);
    }

    life.core = core;
    life_generation += 1;
    const born_now = activation.born_now === true;
    // Paused, as a recovery unless born now, with the birth; the memory only when born now, to compare.
    let woke = await workers.ask('wake', core, env.now(), identity, await database_state(core), !!activation.paused, !born_now,
      activation.birth ?? null, born_now);
    if (born_now) {
      workers.end_life();
      const second = await workers.ask('wake', core, env.now(), identity, await database_state(core), true, true, null, true);
      if (second?.memory !== woke?.memory) {
        throw new Error('BRINDLOW_MIGRATION_RECOVERY_MISMATCH:fields=' + memory_difference(woke?.memory ?? '', second?.memory ?? ''));
      }
      woke = second;
      await activation.before_selection?.();
      await ground.keep_core(core);
    }
    await activation.after_selection?.();
    life.waiting = false;
    take_form(woke?.form ?? null);
    organs.field.show(life.form);
    let memory: Rec | null = null;
    try {
      memory = woke?.memory ? JSON.parse(woke.memory) : null;
    } catch { /* a memory text the page cannot read keeps the wake's residence */ }
    life.residence = memory?.space?.residence ?? woke?.residence ?? null;
    if (!activation.paused) {
      life.inheritance = await workers.ask('inheritance');
      // The world client keeps the last inheritance in its journal.
      const cached = simulation?.cached?.();
      if (cached && typeof simulation?.persist === 'function') await simulation.persist({ ...cached, inheritance: life.inheritance });
    }

    life.awake = woke?.active !== false;
    organs.field.reset();
    if (!life.awake) {
      canvas()?.setAttribute('hidden', '');
      tell('residence:suspended');
      activity.set('paused', new Error('BRINDLOW_ORIGIN_SUSPENDED'));
      return;
    }
    canvas()?.removeAttribute('hidden');
    tell('residence:active');
    organs.play.start({
      ask: (act, ...a) => workers.ask(act, ...a),
      input: (act, value) => simulation!.input(act, value),
      spatial: () => spatial!.get(),
    });

    held_reference = spatial!.get();
    pause_simulation(activation.paused ?? new Error('BRINDLOW_SIMULATION_UNCONFIRMED'));
    if (!activation.paused) confirm_after = 0;

    const being = life.core?.being;
    organs.stains.open({
      ask: (act, value) => workers.ask(act, value),
      position: () => organs.field.lowest?.() ?? null,
      enabled: () => life.awake && !life.asleep && life.simulation_confirmed && !closing && workers.has_life
        && life.core?.being === being,
      muted: () => !life.sound,
    });
    spatial!.listen((r) => { if (life.awake) held_reference = r; });

    tell('spatial');
    organs.open_voice({ score: '/voice/balaio.json', sound: '/voice/balaio.ogg', tuning: '/voice/balaio.tuning.json' }).then((voice) => {
      life.voice = voice;
      voice.listen?.(on_grain);
      if (life.asleep || !life.awake || !life.simulation_confirmed || hidden()) voice.pause();
      follow_sound();
    }, (e) => {
      if (!voice_logged) log('[Brindlow] the voice did not open, he lives quiet:', (e as Error)?.message ?? e);
      voice_logged = true;
    });

    await organs.ear.open(woke?.profiles ?? {}, route_sound);
    if (hidden()) organs.ear.rest(true);
    follow_sound();

    tell('sound');
    schedule_step(STEP_MS);
    if (save_timer !== null) env.timers.clear(save_timer);
    const periodic = () => {
      save_timer = env.timers.set(() => {
        if (life.awake) void save(false);
        if (!closing) periodic();
      }, SAVE_MS);
    };
    periodic();
  };

  const route_sound = create_sound_router({
    organs, heard: life.heard, observations: life.observations, now: env.now, openness: () => echo_openness(),
    live: () => life.awake && life.simulation_confirmed,
  });

  const open_simulation = async (ground_now: Rec, identity: Rec): Promise<void> => {
    if (opening_run || life.awake || closing) return;
    opening_run = true;
    clear_retry();
    try {
      activity.set('checking');
      let prepared: Rec;
      try {
        const keep = ground.keep_other;
        const archive = keep && world!.create_protected_archive
          ? world!.create_protected_archive({ open: workers.probe, read_database: ground.open_database, keep, ancestor: identity }) : null;
        prepared = await world!.prepare_simulation(ground_now, identity, simulation, workers.run_isolated, ground.open_database, archive);
      } catch (failure) {
        const code = activity_code(failure, '');
        const core = ground_now.core as Rec | null;
        if (!core && code === 'BRINDLOW_SIMULATION_CURRENT_DNA_REQUIRED') {
          life.waiting = true;
          pause_simulation(failure);
          coordinate_residence();
          start_nursery_loop();
          views?.open_panel?.();
          return;
        }
        const executes = core ? await env.engine.core_executes_here(core).then((h) => h.executes, () => false) : false;
        const receipt_life = simulation?.cached?.()?.receipt?.life;
        const elsewhere = !!(core && receipt_life && receipt_life.being_id && receipt_life.being_id !== core.being);
        if (!core || !executes || elsewhere) {
          wait_for(failure, ground_now, identity);
          return;
        }
        pause_simulation(failure);
        const bound = receipt_life ? { ...identity, simulation_life: receipt_life } : identity;
        await live(ground_now, bound, { paused: failure });
        return;
      }
      const core = prepared.ground?.core as Rec;
      const here = core ? await env.engine.core_executes_here(core).catch(() => ({ executes: false })) : { executes: false };
      if (!here.executes) {
        wait_for(new Error('BRINDLOW_EXECUTION_UPDATE_REQUIRED'), ground_now, identity);
        return;
      }
      engine_identity = prepared.ancestor ?? identity;
      workers.set_ancestor(engine_identity!);
      life.identity = core.being;
      await live(prepared.ground, engine_identity!, {
        born_now: !!prepared.ground.birth,
        birth: prepared.ground.birth ?? null,
        before_selection: prepared.before_selection,
        after_selection: prepared.after_selection,
      });
      coordinate_residence();
      start_nursery_loop();
    } catch (failure) {
      if (!stopped) wait_for(failure, ground_now, identity);
    } finally {
      opening_run = false;
    }
  };

  // -- the step loop

  const schedule_step = (ms: number) => {
    if (loop_timer !== null) env.timers.clear(loop_timer);
    loop_timer = env.timers.set(() => { void loop(); }, ms);
  };

  const loop = async () => {
    loop_timer = null;
    if (closing) return;
    const started = env.now();
    await step();
    const duration = Math.max(0, env.now() - started);
    if (!closing) schedule_step(Math.max(clock(duration), cloud_beat - duration));
  };

  const take_care = () => {
    let total = care_ms;
    if (care_since !== null) {
      const now = env.now();
      total += now - care_since;
      care_since = now;
    }
    care_ms = 0;
    return Math.round(total);
  };

  const confirm = async (): Promise<boolean> => {
    if (env.now() < confirm_after) return false;
    const core = life.core!;
    const own = core.lineage?.chain?.at?.(-1) ?? {};
    const edition = simulation!.edition ?? null;
    if (edition && own.simulation_hash && own.simulation_hash !== edition.simulation_hash) {
      const catalog = await simulation!.catalog();
      const egg = (catalog?.eggs ?? []).find((e: Rec) => e.previous_being_id === core.being);
      if (!egg) throw new Error('BRINDLOW_SIMULATION_EDITION');
      if (egg.delivery?.status !== 'received') throw new Error('BRINDLOW_SIMULATION_DELIVERY_REQUIRED');
      env.reload();
      return false;
    }
    await simulation!.inspect(life.identity);
    await simulation!.project(life.identity, life.residence?.generation ?? 0);
    if (!life.inheritance) life.inheritance = await workers.ask('inheritance');
    const gap = simulation!.cached?.()?.receipt?.simulation?.rules?.step_gap_max_ms;
    if (!Number.isSafeInteger(gap) || gap <= 0) throw new Error('BRINDLOW_SIMULATION_RECEIPT');
    cloud_beat = gap / 3;
    life.simulation_confirmed = true;
    set_render(false);
    organs.stains.resume();
    follow_sound();
    if (life.voice) life.voice.resume();
    activity.set('active');
    return true;
  };

  // A move's snapshot waits for the step in flight: the world may confirm it, so the core must hold it.
  let step_run: Promise<void> | null = null;
  const step = () => (step_run ??= step_once().finally(() => { step_run = null; }));
  const step_once = async () => {
    if (stepping || !life.awake || hidden()) return;
    stepping = true;
    try {
      const reference = held_reference;
      held_reference = null;
      if (!life.simulation_confirmed && !(await confirm())) return;
      const senses = {
        reference: reference ?? spatial!.get(),
        heard: life.heard.take(),
        observations: life.observations.take(),
        sung: life.sung.take(),
        at: env.now(),
        nodes: organs.field.nodes(),
        took: life.step_ms,
      };
      const started = env.now();
      const answer = await simulation!.step(life.identity, life.inheritance, senses, take_care());
      views?.incubation?.(answer?.incubation);
      if (!life.awake) return;
      life.inheritance = answer?.inheritance ?? await workers.ask('inheritance');
      if (answer?.replayed) {
        take_form(answer.form ?? life.form);
        organs.field.show(life.form);
        return;
      }
      organs.play.part(answer?.play);
      const openness = echo_openness();
      // The computer's music already rippled the body as it arrived.
      for (const s of answer?.sensed?.express ?? []) if (s?.source !== 'output' && s?.origin !== 'output') organs.field.ripple(s, openness);
      const took = env.now() - started;
      life.step_ms = life.step_ms === null ? took : 0.9 * life.step_ms + 0.1 * took;
      const lived = answer?.lived ?? {};
      if (lived.form) {
        take_form(lived.form);
        organs.field.show(lived.form);
        if (lived.form.organism && typeof lived.form.organism === 'object') {
          organs.stains.update?.(lived.form.organism);
          organs.feedback.play?.(lived.form.organism, organs.stains.available?.() === true);
        }
        tell_companion();
      }
      if (lived.sung) life.voice?.sing(lived.sung, lived.leap);
      if (lived.born || lived.dissolved || lived.hatched) save_soon();
    } catch (failure) {
      pause_simulation(failure);
    } finally {
      stepping = false;
    }
  };

  // -- the window's calls

  const tell_companion = () => {
    if (life.mode !== 'companion' || !life.form) return;
    const form = life.form as Rec;
    const egg = egg_form(form);
    let x = 0;
    let y = 0;
    const drive = pushes(form.drive);
    if (!egg && !life.render_paused && life.simulation_confirmed && drive.length) {
      for (const [dx, dy] of drive) {
        x += dx;
        y += dy;
      }
      x /= drive.length;
      y /= drive.length;
    }
    tell('push:' + x.toFixed(5) + ',' + y.toFixed(5));
    const size = Math.round(organs.field.reach() * 2 * (env.window.devicePixelRatio || 1));
    if (life.box === null || Math.abs(size - life.box) > life.box * 0.1) {
      life.box = size;
      tell('body:' + size);
    }
  };

  const brindlow_mode = (mode: string) => {
    views?.dismiss?.();
    life.mode = mode === 'companion' ? 'companion' : 'window';
    doc.documentElement.dataset.mode = life.mode;
    views?.mode?.();
    life.box = null;
    organs.field.resize();
    if (life.mode === 'companion' && life.form) tell_companion();
  };

  const brindlow_sound = (on: boolean) => {
    life.sound = on === true;
    follow_sound();
    if (!life.sound) organs.feedback.pause();
  };

  const brindlow_sight = (seen: unknown) => {
    if (!life.awake || life.asleep || !life.simulation_confirmed || !simulation) return;
    Promise.resolve()
      .then(() => simulation!.input('see', seen === null || seen === undefined ? null : { ...(seen as Rec), at: env.now() }))
      .catch((e: unknown) => log('[Brindlow] sight was not taken:', (e as Error)?.message ?? e));
  };

  const brindlow_close = (): Promise<void> => {
    if (closed) return Promise.resolve();
    if (close_run) return close_run;
    const due = life.awake && !life.replaced;
    const was_awake = life.awake;
    closing = true;
    close_run = (async () => {
      life.awake = false;
      try {
        await organs.play.settle?.();
      } catch (e) {
        life.awake = was_awake;
        throw e;
      }
      organs.stains.close();
      organs.feeding.destroy();
      organs.nest.destroy();
      page_nest?.destroy();
      organs.feedback.close();
      eggs?.close?.();
      simulation?.close?.();
      set_render(true);
      organs.ear.hearing(false);
      organs.play.pause('close');
      organs.play.close('close');
      life.voice?.pause();
      if (due) {
        const answer = await workers.ask('checkpoint', organs.field.nodes());
        if (answer?.residence !== undefined) life.residence = answer.residence;
      }
      tell('closed');
      closed = true;
    })();
    close_run.catch(() => {
      closing = false;
      close_run = null;
    });
    return close_run;
  };

  // -- visibility and input

  let resting_sent = false;
  const on_visibility = () => {
    if (hidden()) {
      const confirmed = life.simulation_confirmed;
      pause_interactions();
      pause_simulation(new Error('BRINDLOW_SIMULATION_RESTING'));
      // The save may run though the life is now paused: it was confirmed when the page hid.
      Promise.all([
        Promise.resolve(organs.play.settle?.()).catch(() => undefined),
        save(true, confirmed),
        Promise.resolve(organs.play.pause('visibility')),
        Promise.resolve(life.voice?.pause()),
        Promise.resolve(organs.ear.rest(true)),
      ]).then(() => {
        if (hidden() && !resting_sent) {
          resting_sent = true;
          tell('resting');
        }
      });
    } else {
      resting_sent = false;
      if (retry_pending) {
        retry_pending();
        return;
      }
      if (life.awake) {
        if (life.simulation_confirmed) life.voice?.resume();
        organs.ear.rest(false);
      }
      organs.stains.resume();
    }
  };

  const listen = () => {
    const c = canvas();
    c?.addEventListener('pointerdown', (e: PointerEvent) => {
      if (!e.isPrimary || (e.pointerType === 'mouse' && e.button !== 0)) return;
      if (life.waiting) {
        views?.open_panel?.();
        return;
      }
      if (!life.awake || !life.simulation_confirmed) return;
      if (organs.field.hit(e.clientX, e.clientY)) hold(env.now());
      if (organs.play.take_press?.(e)) return;
      organs.feedback.unlock();
      organs.contact.begin(e);
      contact_ticks();
      try {
        c.setPointerCapture?.(e.pointerId);
      } catch { /* a pointer already gone */ }
    });
    const end = (e?: PointerEvent, cancelled = false) => {
      organs.contact.end(e, cancelled);
      if (care_since !== null) care_ms += env.now() - care_since;
      hold(null);
    };
    c?.addEventListener('pointerup', (e: PointerEvent) => { end(e); save_soon(); });
    c?.addEventListener('pointercancel', (e: PointerEvent) => end(e, true));
    c?.addEventListener('pointermove', (e: PointerEvent) => {
      organs.contact.move?.(e);
      if (care_since !== null && !organs.field.hit(e.clientX, e.clientY)) {
        care_ms += env.now() - care_since;
        hold(null);
      }
    });
    c?.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      views?.open_panel?.();
    });
    const body_point = (e: MouseEvent) => {
      const at = organs.field.to_field?.(e.clientX, e.clientY);
      return at ? { x: at.fx, y: at.fy } : undefined;
    };
    c?.addEventListener('dragover', (e: DragEvent) => {
      const open = life.awake && !life.asleep && life.simulation_confirmed && !egg_form(life.form);
      const ready = organs.feeding.hover(open, e) && organs.feeding.ready();
      doc.getElementById('feeding_notice')?.toggleAttribute('hidden', !ready);
      organs.field.food?.(ready ? body_point(e) ?? null : null);
      if (ready) e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = ready ? 'move' : 'none';
    });
    c?.addEventListener('dragleave', () => {
      organs.feeding.hover(false);
      organs.field.food?.(null);
      doc.getElementById('feeding_notice')?.setAttribute('hidden', '');
    });
    c?.addEventListener('drop', (e: DragEvent) => {
      e.preventDefault();
      organs.field.food?.(null);
      doc.getElementById('feeding_notice')?.setAttribute('hidden', '');
      if (!life.awake) {
        organs.feeding.forget?.();
        return;
      }
      // Files may come only through the shell's own drop (the organ waits for it).
      organs.feeding.drop(e.dataTransfer?.files ?? null, body_point(e));
    });
    env.window.addEventListener('blur', () => {
      end();
      organs.feeding.hover(false);
    });
    env.window.addEventListener('resize', () => {
      organs.field.resize();
      views?.resize?.();
    });
    doc.addEventListener('visibilitychange', on_visibility);
    doc.addEventListener('resume', () => {
      organs.stains.resume();
    });
    env.online?.(() => { retry_pending?.(); });
  };

  // Contact ticks every 50 ms from a press for as long as the contact lasts; between presses the page sleeps.
  let contact_ticking = false;
  const tick_contact = () => {
    if (closing) {
      contact_ticking = false;
      return;
    }
    organs.contact.tick();
    contact_ticking = organs.contact.active?.() !== false;
    if (contact_ticking) env.timers.set(tick_contact, CONTACT_TICK_MS);
  };
  const contact_ticks = () => {
    if (contact_ticking || closing) return;
    contact_ticking = true;
    env.timers.set(tick_contact, CONTACT_TICK_MS);
  };

  // -- start and opening

  const start = async () => {
    activity.set('starting');
    const [ground_now, identity] = await Promise.all([ground.open_ground(), ground.open_engine()]);
    if (!identity) throw new Error('this build carries no Quorvel engine, and the Brindlow lives only in it');
    if (typeof identity.seed !== 'string' || !/^[0-9a-f]{64}$/.test(identity.seed)) {
      throw new Error('this device has no seed, so the Brindlow cannot wake here');
    }
    engine_identity = identity;
    workers.set_ancestor(identity);
    spatial = create_spatial(await env.sha256_hex(identity.seed), env.window as never);
    if (ground.in_shell()) {
      const first = spatial.ready;
      tell('spatial');
      await first;
    }
    listen();
    organs.field.reset();
    world = await env.load_world();
    const edition = await world.load_edition();
    if (!edition) throw new Error('BRINDLOW_SIMULATION_BUILD');
    activity.set('checking');
    journal = world.create_house_journal((act: string, value?: unknown) => workers.house(act, value));
    simulation = world.create_simulation({
      seed: identity.seed, edition, spatial, transport: ground.residence_transport, journal: journal!.simulation,
      apply: (frame: unknown) => workers.ask('frame', frame),
      pause: (failure: unknown) => pause_simulation(failure),
    });
    views = world.create_nursery_views?.({
      document: doc,
      panel: (open: boolean) => {
        if (life.mode !== 'companion' || !ground.in_shell()) return false;
        tell(open ? 'panel:open' : 'panel:close');
        return true;
      },
      companion: () => life.mode === 'companion',
      reach: () => organs.field.reach(),
      can_receive: () => !life.core && !nursery?.pending?.(),
      receiving: () => !!nursery?.waiting?.(),
      error: (e: unknown) => log('[Brindlow] eggs waiting:', activity_code(e, 'BRINDLOW_SIMULATION_NURSERY_FAILED')),
    }) ?? null;
    nursery = world.create_nursery?.({
      seed: identity.seed, edition, ancestor: identity, simulation, house: (act: string, value?: unknown) => workers.nursery(act, value),
      run: workers.run_isolated, views,
      changed: (listing: Rec) => {
        Promise.resolve(eggs?.update?.(listing)).catch((e: unknown) => log('[Brindlow] the eggs were not shown:', (e as Error)?.message ?? e));
      },
      local: () => (life.core && life.awake ? { core: life.core, life: simulation?.cached?.()?.receipt?.life ?? null, inheritance: life.inheritance } : null),
      laying: (brood: Rec) => (life.awake ? workers.ask('laying', { ordinal: brood.ordinal, at: env.now() }) : undefined),
      // A received egg becomes this device's core; the next start wakes it with its birth.
      activation: async (core: Rec, birth: Rec) => {
        const cached = simulation!.cached?.();
        const { life: arriving, ...record } = birth;
        await simulation!.persist({ ...cached, birth: { born: { core, genome: record.genome }, reservation: arriving, prepared: true, life: arriving } });
        await ground.keep_core(core);
        env.reload();
      },
    }) ?? null;
    eggs = nursery && world.create_eggs_on_screen ? world.create_eggs_on_screen({
      document: doc, nursery, timers: env.timers, now: env.now, log,
      ripple: (sound: Rec) => organs.field.ripple(sound, 1),
      centre: () => {
        const r = canvas()?.getBoundingClientRect();
        return r && r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
      },
      in_shell: () => ground.in_shell(),
      tell,
    }) : null;
    await open_simulation(ground_now, identity);
  };

  const fail_start = (prefix: string, e: unknown) => {
    env.console.warn(prefix, (e as Error)?.message ?? e);
    activity.set('failed', e);
    tell('failed:' + activity_code(e, 'BRINDLOW_BOOT_REFUSED'));
  };

  const open = async () => {
    const quiet = take_quiet_mark(env.session_storage);
    if (quiet) {
      doc.documentElement.setAttribute('data-opened', '');
      try {
        await start();
        tell('opened');
      } catch (e) {
        fail_start('[Brindlow] life did not open again:', e);
      }
      return;
    }
    const intro = env.make_intro().start();
    try {
      await intro.until(() => start());
    } catch (e) {
      fail_start('[Brindlow] life did not open:', e);
      return;
    }
    await intro.finished;
    tell('opened');
  };

  workers = create_workers({
    make_worker: env.make_worker,
    timers: env.timers,
    open_database: (id) => ground.open_database(id),
    keep_database: (id, state) => ground.keep_database(id, state),
    sha512_hex: env.sha512_hex,
    mesh: (message) => page_nest?.receive_worker(message),
  }, (failure) => stop_life(failure));
  // The nest reaches the mind only while the creature can be interacted with.
  if (ground.nest_transport) {
    page_nest = create_nest({
      transport: ground.nest_transport,
      ask: (act, ...args) => workers.ask(act, ...args),
      relay: (message) => workers.relay(message),
      enabled: () => life.awake && !life.asleep && life.simulation_confirmed && !closing && workers.has_life,
    });
  }

  const w = env.window as unknown as Rec;
  w.brindlow_mode = brindlow_mode;
  w.brindlow_sound = brindlow_sound;
  w.brindlow_sight = brindlow_sight;
  w.brindlow_close = brindlow_close;
  w.brindlow_status = () => activity.get();
  // The shell's click on an egg window; an egg the page does not know stays clickable.
  w.brindlow_egg = (key: string) => (eggs ? eggs.brindlow_egg(key) : tell('egg:kept:' + key));
  brindlow_mode(ground.in_shell() ? 'companion' : 'window');

  return { open, life, activity, close: brindlow_close, get workers() { return workers; } };
}
