#!/usr/bin/env node
// Runs the pinned simulated lives twice each at once and checks the traces: identical, and holding
// growth, pruning, a habit tried, care sessions, a habit kept and one lost, the wake and the game.
//
//   guardian_sim_check.mjs [habits|pruning]   one of the two lives (CTest runs them as two tests
//                                             side by side); both without an argument
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const sim = fileURLToPath(new URL('../tools/guardian-sim.mjs', import.meta.url));
const hours = process.env.GUARDIAN_SIM_HOURS ?? '6';
// The creature's own step by default; GUARDIAN_SIM_STANDIN=1 lives the small test step instead.
const extra = process.env.GUARDIAN_SIM_STANDIN === '1' ? ['--standin'] : [];
// Pinned seeds: with the creature's own step, seed 3 keeps a habit within six hours, and seed 13
// prunes (a neuron keeps less than 8% of the mean salience once a thirteenth is born); the test
// step's life shows everything with seed 7.
const seed = process.env.GUARDIAN_SIM_SEED ?? (extra.length ? '7' : '3');
const prune_seed = extra.length ? null : (process.env.GUARDIAN_SIM_PRUNE_SEED ?? '13');
const part = process.argv[2] ?? 'both';
if (!['both', 'habits', 'pruning'].includes(part) || (part === 'pruning' && !prune_seed)) {
  console.error('usage: guardian_sim_check.mjs [habits|pruning] (pruning has its own life only with the creature\'s step)');
  process.exit(2);
}
const habits = part !== 'pruning';
const pruning = part !== 'habits' && prune_seed;
// A life makes short-lived objects at every call: with a young generation of 64 MB instead of
// the default 16 it takes about 4 % less processor time.
const run = (s) => new Promise((resolve, reject) => {
  const child = spawn(process.execPath, ['--max-semi-space-size=64', sim, '--hours', hours, '--touch-every', '20s', '--plays', '3', '--seed', s, ...extra]);
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => process.stderr.write(d));
  child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error('simulator exited with ' + code))));
});
const [a, b, c, d] = await Promise.all([...(habits ? [run(seed), run(seed)] : [null, null]),
  ...(pruning ? [run(prune_seed), run(prune_seed)] : [])]);
const fail = (why) => { console.error('guardian simulation: ' + why); process.exit(1); };
if (a !== b || c !== d) fail('two runs with the same seed differ');
// What a six-hour life shows: growth, habits tried, judged, lost and kept, care sessions, the wake
// after the kept habit, and the game played to its end.
const want = [
  / neuronio \d+ nasceu de /, /\[brindlow\] habito novo habit_[0-9a-f]{6}_\d+ \(/,
  /\[brindlow\] sessao de carinho \d+ do habito /, /\[brindlow\] fim da sessao do habito .*juizo: segue/, /juizo: lose/,
  /\[brindlow\] o habito habit_\S+ ficou: ele preve melhor o carinho/, /\[brindlow\] expressa o habito /,
  /despertar: continuidade igual/, /jogo idle -> inviting/, /jogo inviting -> armed/, /jogo armed -> playing/,
  /jogo playing -> cleaning/, /jogo cleaning -> idle/, /jogo: [1-9]\d* cuspes pegos, [1-9]\d* perdidos/,
  /tintas comidas, 0 restantes/,
];
const pruned = [/ neuronio \d+ nasceu de /, / neuronio \d+ se dissolveu/];
const missing = habits ? [...want, ...(extra.length ? pruned : [])].filter((re) => !re.test(a)) : [];
if (pruning) missing.push(...pruned.filter((re) => !re.test(c)).map((re) => `${re} (seed ${prune_seed})`));
if (missing.length) fail('missing ' + missing.join(' '));
if (habits) {
  const wake = a.indexOf('despertar');
  if (a.indexOf(' ficou: ') > wake || !a.slice(wake - 400, wake).includes('expressa o habito')) fail('the wake does not follow the kept habit');
}
const lines = [...(habits ? [a] : []), ...(pruning ? [c] : [])].map((t) => `${t.split('\n').length - 1} lines`);
console.log(`guardian simulation: ${lines.join(' and ')}, identical twice`);
