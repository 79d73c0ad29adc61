// Where each sound the ear reports goes: the creature does not hear itself
// sing; the computer's loud music silences the microphone's echo of it, and
// one microphone origin is followed at a time.
import type { Organs } from './organs.js';
import type { PerceptionBatch } from './perception-batch.js';

type Rec = Record<string, any>;

export function create_sound_router(o: {
  organs: Organs;
  heard: PerceptionBatch<Rec>;
  observations: PerceptionBatch<unknown>;
  now: () => number;
  live: () => boolean;
  // The ear's reflex: below 1 while one of the creature's own grains sounds.
  openness: () => number;
}) {
  const { organs } = o;
  const music = { loud_at: -Infinity, origin: null as string | null, origin_at: -Infinity, last_origin: null as string | null };
  return (sound: Rec) => {
    if (!o.live()) return;
    const now = o.now();
    const output = sound.source === 'output' || sound.origin === 'output';
    if (output && sound.own && o.openness() < 1) return;
    if (sound.kind === 'music') {
      if (output) {
        // The stream's frames since the last music event: any loud one counts.
        const frames: Rec[] = Array.isArray(sound.frames) ? sound.frames : [];
        if (frames.some((f) => (f?.rms ?? 0) >= 0.002)) music.loud_at = now;
        if (music.origin !== null && now - music.loud_at >= 1000) return;
      } else {
        if (now - music.loud_at <= 1000) return;
        const origin = String(sound.origin ?? 'microphone');
        if (music.origin === null || now - music.origin_at > 2000) music.origin = origin;
        if (origin !== music.origin) return;
        music.origin_at = now;
      }
      const origin = output ? 'output' : music.origin!;
      if (origin !== music.last_origin) {
        music.last_origin = origin;
        organs.ear.clear_recognisers?.();
        o.observations.clear();
      }
      for (const x of organs.ear.recognise?.(origin, sound) ?? []) o.observations.push(x);
      return;
    }
    if (sound.musical && output && !sound.kind) organs.field.ripple(sound, o.openness());
    // The mind's perception reads the clock time a sound arrived, and a learned
    // background as its own sample rate and floor: the ear nests them in `profile`.
    const profile = sound.kind === 'profile' && sound.profile && typeof sound.profile === 'object' ? sound.profile : null;
    o.heard.push(profile ? { ...sound, sample_rate: profile.sample_rate, floor: profile.floor, clock_ms: now } : { ...sound, clock_ms: now });
  };
}
