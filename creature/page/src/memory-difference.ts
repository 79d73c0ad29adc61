// The top-level fields in which two memories of one wake differ, named as the
// failure of a born-now second wake names them.
type Rec = Record<string, any>;

const MEMORY_FIELDS = new Set(['schema', 'identity', 'neurons', 'lineage', 'habits', 'habit', 'steps', 'geometry', 'input_weights',
  'attention_weights', 'coupling', 'consolidation_weights', 'output_weights', 'sense_weights', 'motor', 'play', 'music', 'environment',
  'space', 'senses', 'created_at', 'last_tick_at', 'voice', 'spark', 'echo', 'field']);

export function memory_difference(first: string, second: string): string {
  let a: Rec;
  let b: Rec;
  try {
    a = JSON.parse(first);
    b = JSON.parse(second);
  } catch {
    return 'other';
  }
  const names: string[] = [];
  for (const k of new Set([...Object.keys(a ?? {}), ...Object.keys(b ?? {})])) {
    if (JSON.stringify(a?.[k]) === JSON.stringify(b?.[k])) continue;
    const name = MEMORY_FIELDS.has(k) ? k : 'other';
    if (!names.includes(name)) names.push(name);
  }
  return names.length ? names.join(',') : 'order';
}
