// The world of this build, loaded by the conductor as /simulation/world.mjs:
// the world client, the house journal, the edition and the residence
// coordinator with this device's keys and signature.
import { device_keys, device_sign } from '/vendor/artifact.js';
import { create_residence as make_residence } from '../residence.js';
import { create_simulation as make_simulation, type SimulationOptions } from './coordinator.js';
import { genome_hash, genome_of } from './genome.js';
import { create_signer } from './signer.js';

export { load_edition } from './edition.js';
export { create_house_journal } from './journal.js';
export { care_claim } from './coordinator.js';
export { prepare_simulation } from './bootstrap.js';
export { create_protected_archive } from './archive.js';
export { create_nursery_views } from './views.js';
export { create_eggs_on_screen } from './eggs-on-screen.js';
import { create_nursery as make_nursery } from './nursery.js';

type Rec = Record<string, any>;

// Signatures run in a small worker where the page can make one; in place otherwise.
const signers = new Map<string, ReturnType<typeof create_signer>>();
const signer = (seed: string) => {
  if (typeof Worker !== 'function') return (value: Rec) => device_sign(seed, value);
  let s = signers.get(seed);
  if (!s) {
    s = create_signer(seed, () => new Worker('/simulation/signer.mjs', { type: 'module' }) as never);
    signers.set(seed, s);
  }
  return (value: Rec) => s!.sign(value);
};

export function create_simulation(options: Omit<SimulationOptions, 'genome_digest'> & Partial<SimulationOptions>) {
  return make_simulation({
    keys: device_keys(options.seed),
    sign: signer(options.seed),
    genome_digest: (inheritance) => genome_hash(genome_of(inheritance)),
    ...options,
  } as SimulationOptions);
}

const refused = (code: string) => async (): Promise<never> => { throw new Error(code); };

// The conductor's actions as the coordinator names them.
export function create_residence(options: Rec) {
  const actions = options.actions ?? {};
  const spatial = options.spatial;
  return make_residence({
    keys: options.keys ?? device_keys(options.seed),
    sign: options.sign ?? signer(options.seed),
    spatial: () => (typeof spatial === 'function' ? spatial() : spatial?.get?.() ?? null),
    transport: options.transport,
    journal: options.journal,
    local: () => {
      const here = actions.local?.();
      return here ? { being_id: here.being ?? here.being_id, active: !!(here.awake ?? here.active), generation: here.generation ?? 0 } : null;
    },
    suspend: actions.suspend ?? refused('BRINDLOW_TRANSFER_FENCE'),
    fence: actions.fence,
    prepare: actions.prepare ?? refused('BRINDLOW_TRANSFER_RECOVERY'),
    select: actions.select,
    activate: actions.activate ?? refused('BRINDLOW_TRANSFER_FENCE'),
    arrived: actions.arrived ?? (() => undefined),
    status: actions.status ?? (() => undefined),
  });
}

// The nursery over its own bank; the card shows it once it exists.
export function create_nursery(options: Rec) {
  const house = options.house;
  const nursery = make_nursery({
    simulation: options.simulation,
    journal: { load: () => house('load'), save: (v: unknown) => house('save', v) },
    run: options.run,
    ancestor: options.ancestor,
    local: options.local ?? (() => null),
    activation: options.activation ?? (async () => { throw new Error('BRINDLOW_SIMULATION_NURSERY'); }),
    laying: options.laying,
    log: options.log,
    changed: (listing) => { options.views?.update?.(listing); options.changed?.(listing); },
  });
  options.views?.attach?.(nursery);
  return nursery;
}
