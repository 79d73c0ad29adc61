// The house journal: the residence coordinator's and the world client's slots
// in one value kept by the house worker. Saves run one after another, each on
// the journal as it stands, so that two slots saved at once both survive.
export const HOUSE_JOURNAL_SCHEMA = 'quorvel.brindlow.house-journal.v2';
type Rec = Record<string, any>;
export type House = (act: 'load' | 'summon', value?: unknown) => Promise<unknown>;
export interface Slot { load(): Promise<any>; save(value: unknown): Promise<void> }

const copy = <T>(v: T): T => (v === undefined ? v : structuredClone(v));
const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);

function journal_of(value: unknown): Rec {
  if (is_plain(value) && value.schema === HOUSE_JOURNAL_SCHEMA) {
    if (!('residence' in value) || !('simulation' in value)) throw new Error('BRINDLOW_HOUSE_JOURNAL');
    return { schema: HOUSE_JOURNAL_SCHEMA, residence: value.residence ?? null, simulation: value.simulation ?? null };
  }
  // An older house value is the residence's alone.
  return { schema: HOUSE_JOURNAL_SCHEMA, residence: value ?? null, simulation: null };
}

export function create_house_journal(house: House): { residence: Slot; simulation: Slot } {
  let memory: Rec | null = null;
  let chain: Promise<unknown> = Promise.resolve();
  const load = async () => journal_of(await house('load'));
  const slot = (name: 'residence' | 'simulation'): Slot => ({
    async load() {
      await chain.catch(() => undefined);
      if (!memory) memory = await load();
      return copy(memory[name]);
    },
    save(value: unknown) {
      const run = chain.catch(() => undefined).then(async () => {
        // The house answers "load" with what it held when it opened: after the
        // first load this page's own copy is the journal.
        const next = { ...(memory ?? (memory = await load())), [name]: copy(value) };
        await house('summon', next);
        memory = next;
      });
      chain = run;
      return run;
    },
  });
  return { residence: slot('residence'), simulation: slot('simulation') };
}
