// Writes the edition file a build carries for a world of this double (to
// standard output, or to FILE with --out):
//   node edition.mjs [--rules '{"incubation":"presence",...}'] [--out FILE] > edition.json
import { writeFileSync } from 'node:fs';
import { edition_of, make_world, read_development_world } from './world.mjs';

const arg = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
};
const dev = read_development_world();
const rules = { ...dev.rules, ...(arg('--rules') ? JSON.parse(arg('--rules')) : {}) };
const text = JSON.stringify(edition_of(make_world(dev.name, rules, dev.code)), null, 2) + '\n';
if (arg('--out')) writeFileSync(arg('--out'), text);
else process.stdout.write(text);
