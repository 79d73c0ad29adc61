// The tuning of a bank: each grain's natural pitch as the ear's cutter hears it.
import { TUNING_SCHEMA, balaio_mark, read_bank } from './bank';
import { hear_grain } from './hear';

export function tune(table: unknown, samples: Float32Array, rate: number): { schema: string; mark: string; pitches: Array<number | null> } {
  const bank = read_bank(table);
  const pitches = bank.grains.map((g) => {
    const p = hear_grain(samples, rate, g.start, g.length);
    return p === null ? null : Number(p.toFixed(6));
  });
  return { schema: TUNING_SCHEMA, mark: balaio_mark(bank.rows), pitches };
}
