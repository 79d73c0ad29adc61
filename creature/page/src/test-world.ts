// Node tests of the conductor: a stored core and a world that confirms every
// step at once.
type Rec = Record<string, any>;

export const WORLD = 'a'.repeat(128);
export const CORE = { being: 'egg_' + 'b'.repeat(64), identifier: 'c'.repeat(128), runtime: 'quorvel.scope.v4', lineage: { chain: [{ simulation_hash: WORLD }] } };
export const IDENTITY = { identifier: 'd'.repeat(128), code: 'e'.repeat(128), key: 'qvk_x', seed: 'f'.repeat(64) };

// `senses`: each confirmed step carries the senses the conductor gathered.
export function scripted_world(options: { prepare?: (ground: Rec) => Promise<Rec>; panel?: () => void; senses?: boolean } = {}) {
  let sequence = 0;
  return {
    load_edition: async () => ({ schema: 'quorvel.brindlow.simulation-version.v1', simulation_hash: WORLD }),
    create_house_journal: () => ({ residence: { load: async () => null, save: async () => {} }, simulation: { load: async () => null, save: async () => {} } }),
    create_simulation: (o: Rec) => ({
      edition: o.edition,
      inspect: async () => ({}),
      project: async () => ({}),
      cached: () => ({ receipt: { simulation: { rules: { step_gap_max_ms: 480 } } } }),
      catalog: async () => ({ eggs: [] }),
      input: async () => {},
      close: () => {},
      step: async (_being: string, _inheritance: unknown, senses: Rec) => {
        sequence += 1;
        return o.apply({ ...(options.senses ? senses : {}), receipt: { being_id: CORE.being, sequence, server_at: sequence * 160 }, inputs: [] });
      },
    }),
    prepare_simulation: options.prepare ?? (async (ground: Rec, ancestor: Rec) => ({ ground, ancestor: { ...ancestor, simulation_life: { being_id: CORE.being } } })),
    create_residence: () => ({ start() {}, close() {} }),
    create_nursery: () => ({ tick: async () => ({ reason: 'waiting', active_ms: 0, remaining_ms: 60000 }) }),
    create_nursery_views: () => ({ open_panel: options.panel ?? (() => {}), dismiss() {}, incubation() {} }),
  };
}
