// The scripted life, the same in Node and in a page's worker: only plain JavaScript.

export const LIBRARIES = ['state', 'numeric-matrix', 'acts', 'organism', 'migrate'];
export const PARTS = ['birth', 'memory', 'senses', 'step', 'growth', 'habit', 'perception', 'music', 'music-codec', 'space'];

// Deterministic random values, the same in every runtime.
export function seeded_crypto(label) {
  let h = 2166136261;
  for (let i = 0; i < label.length; i++) { h ^= label.charCodeAt(i); h = Math.imul(h, 16777619) >>> 0; }
  const next = mulberry(h);
  return {
    subtle: globalThis.crypto.subtle,
    getRandomValues(array) {
      const view = new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
      for (let i = 0; i < view.length; i++) view[i] = Math.floor(next() * 256);
      return array;
    },
  };
}

export function mulberry(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The life itself, independent of where the engine runs: door is the test harness's door.
export function scripted_life(door, identity, world, steps, emit) {
  const T0 = Date.UTC(2026, 0, 5, 9);
  const rng = mulberry(world ? 2 : 1);
  const bytes = Array.from({ length: 632 }, (_, i) => (i * 13 + 7) % 256);
  door.make(identity);
  const birth = world ? {
    genome: { schema: 'quorvel.brindlow.genome.v1', expressed: { saturation: 80, thickness: 1, bend: 1, speed: 1, shine: 2, density: 1, grain: 1, gaps: 1,
      curve: 'wave', tones: [[30, 210], [120, 300], [200, 20], [80, 260], [330, 150], [160, 340], [10, 190]] }, pena_dna: null },
    simulation_hash: 'a'.repeat(64), care_hatch_ms: 150000,
  } : null;
  door.call('conceive', JSON.stringify({ identity, now: T0, bytes, pena: null, birth }));
  let now = T0;
  let lived = 0;
  let frame = 0;
  let sequence = 0;
  let care = 0;
  let active = 0;
  let stage = world ? 'egg' : 'being';
  while (lived < steps) {
    frame += 1;
    const count = Math.min(steps - lived, 1 + Math.floor(rng() * 93));
    const n = JSON.parse(door.call('look')).field.length;
    if (rng() < 0.3) door.call('feel', JSON.stringify({ x: rng() - 0.5, y: rng() - 0.5, fx: (rng() - 0.5) * 0.2, fy: (rng() - 0.5) * 0.2, at: now + 5 }));
    if (rng() < 0.15) {
      door.call('see', JSON.stringify({ light: rng(), hue_x: rng() * 2 - 1, hue_y: rng() * 2 - 1, motion: rng(), reading: rng() < 0.5 ? 0 : rng(),
        reading_x: rng() - 0.5, reading_y: rng() - 0.5, prey: rng() < 0.5 ? rng() : 0, prey_x: rng() - 0.5, prey_y: rng() - 0.5, at: now,
        colors: [{ hue: rng() * 360, saturation: rng(), lightness: rng(), weight: rng() }, { hue: rng() * 360, saturation: rng(), lightness: rng(), weight: rng() }] }));
    }
    if (rng() < 0.06) door.call('eat', JSON.stringify({ count: 1 + Math.floor(rng() * 4), mass: rng(), x: rng() - 0.5, y: rng() - 0.5 }));
    const gap = rng() < 0.03 ? 600000 : 160;
    const times = Array.from({ length: count }, (_, i) => now + gap + 160 * i);
    const noise = times.map(() => Array.from({ length: n }, () => rng() * 2 - 1));
    const heard = {};
    for (let s = 0; s < count; s++) {
      const r = rng();
      if (r < 0.12) heard[s] = { loud: rng(), pitch: rng(), voiced: rng(), bright: rng(), tonal_x: rng() * 2 - 1, tonal_y: rng() * 2 - 1, beat: rng(), at: times[s] - 20,
        note: rng() < 0.6 ? [rng() * 1.2 - 0.6, rng(), rng(), rng()] : undefined, note_own: rng() < 0.3 ? rng() : 0 };
      else if (r < 0.14) heard[s] = null;
    }
    if (world) {
      care += 1500 + Math.floor(rng() * 1000);
      active += count * 160;
      if (stage === 'egg' && care >= 150000) stage = 'being';
      if (stage === 'egg') care = Math.min(care, 150000);
      sequence += 1;
      door.call('simulation_confirm', JSON.stringify({ being_id: identity, simulation_hash: 'a'.repeat(64), sequence, stage, care_ms: care,
        active_ms: active, server_at: times[0], hatched_at: times[0] }));
    }
    let plan = { times, noise, heard, voice: true, took: 40 + (frame % 5), form: frame % 10 === 0 };
    for (;;) {
      const out = JSON.parse(door.call('live', JSON.stringify(plan)));
      emit(JSON.stringify({ identity, frame, out }));
      const rest = out.lived;
      if (out.change === '' || rest >= plan.times.length) break;
      const shifted = {};
      for (const k of Object.keys(plan.heard)) if (Number(k) >= rest) shifted[Number(k) - rest] = plan.heard[k];
      plan = { ...plan, times: plan.times.slice(rest), noise: plan.noise.slice(rest), heard: shifted, ...(out.change === 'try' ? { trying: true } : { took: 160 }) };
    }
    if (world) door.call('simulation_applied', JSON.stringify({ sequence }));
    lived += count;
    now = times[times.length - 1];
  }
  emit(door.call('dump'));
}

// Declares the creature's units and the test harness into an engine; answers the
// harness's door. text(name) gives a unit's text ("harness" for the test harness).
export function declare_creature(kit, engine, key, text) {
  const tag = (k) => Object.assign([k], { raw: [k] });
  const session = engine(tag(key));
  for (const lib of LIBRARIES) session.unit(kit.bind_unit(text(lib), key));
  const table = kit.creature_of(PARTS.map((p) => kit.module_of(text(p))));
  kit.module_of(kit.bind_unit(text('creature'), key))(engine, table);
  session.unit(kit.bind_unit(text('harness'), key));
  return globalThis.__brindlow_test;
}
