// Writes the edition file a build carries for a world of this double:
//   node edition.mjs [--rules '{"incubation":"presence",...}'] > edition.json
import { edition_of, make_world, read_development_world } from './world.mjs';

const at = process.argv.indexOf('--rules');
const dev = read_development_world();
const rules = { ...dev.rules, ...(at > 0 ? JSON.parse(process.argv[at + 1]) : {}) };
process.stdout.write(JSON.stringify(edition_of(make_world(dev.name, rules, dev.code)), null, 2) + '\n');
