// The living page's voice, ear and mouth sounds over the browser's own audio:
// the bank's voice, the microphones and the shell's output packets, and the
// small mouth synthesiser. What the ear hears leaves only as events; nothing
// of it is written anywhere.
import { devices_of } from './devices.js';
import { create_ear, type EarEnv, type EarOptions, type Ear as RealEar } from './ear/ear.js';
import { create_recognition, type Observation, type Recognition, type RecognitionFrame } from './ear/recognition.js';
import type { Organs } from './organs.js';
import type { PageTimers } from './page-timers.js';
import { create_feedback_audio, type FeedbackAudio, type FeedbackOptions } from './voice/feedback.js';
import { create_voice, type Voice as RealVoice, type VoiceOptions } from './voice/voice.js';

type Rec = Record<string, any>;

export const OUTSIDE_THREAD_URL = '/ear/outside-thread.mjs';

export interface LivingSoundDeps {
  timers: PageTimers;
  // Whether the mouth sounds are wanted (the user's sound, an awake and confirmed life).
  conductor: () => { life: { awake: boolean; simulation_confirmed: boolean; sound?: boolean } } | null;
  log?: (...a: unknown[]) => void;
  // The browser's parts; tests give their own.
  global?: Rec;
  make_voice?: (o: VoiceOptions) => Promise<RealVoice>;
  make_ear?: (o: EarOptions) => RealEar;
  make_feedback?: (o: FeedbackOptions) => FeedbackAudio;
  play_id?: () => string;
}

export type LivingSound = Pick<Organs, 'ear' | 'open_voice' | 'feedback'>;

function random_play_id(g: Rec): string {
  const bytes = new Uint8Array(16);
  g.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The ear's parts on this page: the worklet per microphone, the module
// worker for the output, and the page's global for the shell's packets.
export function browser_ear_env(g: Rec, timers: PageTimers, log: (...a: unknown[]) => void): EarEnv {
  return {
    media: g.navigator.mediaDevices,
    create_context: () => new g.AudioContext(),
    create_worklet: (ctx, options) => new g.AudioWorkletNode(ctx, 'brindlow-ear', options),
    create_worker: () => new g.Worker(OUTSIDE_THREAD_URL, { type: 'module' }),
    devices_of,
    global: g,
    timers: { set: (fn, ms) => timers.set(fn, ms), clear: (h) => timers.clear(h as number) },
    console: { error: (...a) => log(...a.map((x) => (x instanceof Error ? x.message : x))) },
  };
}

export function living_sound(deps: LivingSoundDeps): LivingSound {
  const g = deps.global ?? (globalThis as Rec);
  const log = deps.log ?? ((...a: unknown[]) => console.log(...a));
  const play_id = deps.play_id ?? (() => random_play_id(g));
  const make_ear = deps.make_ear ?? ((o: EarOptions) => create_ear(o));
  const make_voice = deps.make_voice ?? ((o: VoiceOptions) => create_voice(o));
  const make_feedback = deps.make_feedback ?? ((o: FeedbackOptions) => create_feedback_audio(o));

  let voice: RealVoice | null = null;
  let ear: RealEar | null = null;
  let unlisten: (() => void) | null = null;
  let wanted = false;
  let resting = false;
  const recognitions = new Map<string, Recognition>();

  const close_ear = () => {
    unlisten?.();
    unlisten = null;
    ear?.hearing(false);
    ear = null;
  };

  // The mouth: chewing and swallowing are the shell's own sounds while its stain channel speaks.
  let native = false;
  const mouth = make_feedback({
    enabled: () => {
      const life = deps.conductor()?.life;
      return !!life && life.sound === true && life.awake && life.simulation_confirmed;
    },
    native: () => native,
  });

  return {
    open_voice: async (urls) => {
      voice = await make_voice({
        table: urls.score, audio: urls.sound, tuning: urls.tuning,
        devices: g.navigator?.mediaDevices?.enumerateDevices ? () => g.navigator.mediaDevices.enumerateDevices() : undefined,
        log: (text, error) => log(text, error instanceof Error ? error.message : error ?? ''),
      });
      return voice;
    },
    ear: {
      open(profiles, route) {
        close_ear();
        recognitions.clear();
        const made = make_ear({
          profiles: (profiles && typeof profiles === 'object' ? profiles : {}) as EarOptions['profiles'],
          // The outputs are listed only once the microphone is allowed.
          opened: () => { void voice?.refresh(); },
          env: browser_ear_env(g, deps.timers, log),
        });
        ear = made;
        unlisten = made.listen((e) => route(e as unknown as Rec));
        made.rest(resting);
        made.hearing(wanted);
      },
      rest(on) {
        resting = on;
        ear?.rest(on);
      },
      hearing(on) {
        wanted = on;
        ear?.hearing(on);
      },
      clear_recognisers() {
        recognitions.clear();
      },
      // Every frame keeps the origin's piece going; only a musical sound's observations count.
      recognise(origin, sound) {
        let r = recognitions.get(origin);
        if (!r) {
          r = create_recognition(play_id);
          recognitions.set(origin, r);
        }
        const found: Observation[] = [];
        for (const frame of Array.isArray(sound.frames) ? sound.frames : []) {
          try {
            found.push(...r.observe(frame as RecognitionFrame));
          } catch {
            // A frame the recognition refuses is skipped: the stream's next one carries on.
          }
        }
        return sound.musical === true ? found : [];
      },
      close: close_ear,
    },
    feedback: {
      unlock: () => mouth.unlock(),
      play: (organism: unknown, shell_sounds = false) => {
        native = shell_sounds;
        mouth.play(organism);
      },
      pause: () => mouth.pause(),
      close: () => mouth.close(),
    },
  };
}
