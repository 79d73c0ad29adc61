import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { verify_artifact } from '../src/kit/lineage.js';
import { bind_unit, module_of } from '../src/kit/unit.js';
import { to_hex } from '../src/kit/bytes.js';
import { derive_keys } from '../src/kit/keys.js';
import { key_tag, MemoryAdapter, node_crypto } from './fixtures.js';

const root = new URL('..', import.meta.url).pathname;
const dev = JSON.parse(readFileSync(join(root, 'tools/development-identity.json'), 'utf8'));
const DEVICE = '5a'.repeat(32);
let engine_text = '';
let lineage_file: any;

beforeAll(() => {
  const out = mkdtempSync(join(tmpdir(), 'quorvel-build-'));
  try {
    execFileSync(process.execPath, [join(root, 'tools/build.mjs'), '--out', out, '--check']);
    engine_text = readFileSync(join(out, 'vendor/quorvel.js'), 'utf8');
    lineage_file = JSON.parse(readFileSync(join(out, 'vendor/quorvel.lineage.json'), 'utf8'));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}, 120000);

function started(create: any, code: string, storage: unknown, options: unknown): Promise<any> {
  return new Promise((resolve) => create(code, node_crypto, storage, false, options)(resolve));
}

describe('the built engine', () => {
  it('is reproducible and matches the committed digests and header', () => {
    const digests = JSON.parse(readFileSync(join(root, 'generated/digests.json'), 'utf8'));
    const sha = createHash('sha512').update(engine_text).digest('hex');
    expect(engine_text).toBe(engine_text.trimEnd());
    expect(sha).toBe(digests.engine_sha512);
    expect(lineage_file.engine_sha512).toBe(sha);
    expect(lineage_file.identifier).toBe(createHash('sha512').update(lineage_file.lineage.chain[1].dsa_public).digest('hex'));
    expect(JSON.stringify(lineage_file)).not.toContain('cloud');
    const header = readFileSync(join(root, 'generated/engine_identity.hpp'), 'utf8');
    for (const v of [sha, digests.child_sha512, lineage_file.identifier, dev.code, dev.key]) expect(header).toContain(`"${v}"`);
  });

  it('verifies, starts as the ancestor, bears a child that runs a stored unit', async () => {
    const anchor = lineage_file.lineage.anchor;
    expect(verify_artifact(engine_text, lineage_file.lineage, anchor, null)).toBe(true);
    const create = module_of(engine_text);
    expect(typeof create).toBe('function');
    const ancestor = await started(create, dev.code, null, { seed: DEVICE, lineage: lineage_file.lineage, keys: { BRINDLOW_API_KEY: dev.key } });
    const session = ancestor(key_tag(dev.key));
    const p = session.passport('egg_bundle');
    const born = session.reproduce(p.identifier, p.code, false, null, { being: 'egg_bundle', born_at: '2026-01-01T00:00:00.000Z' });
    const device_key = to_hex(derive_keys(DEVICE).dsa_public);
    expect(verify_artifact(born.source, born.lineage, anchor, device_key)).toBe(true);
    const changed = born.source.replace('quorvel_core', 'quorvel_corf');
    expect(verify_artifact(changed, born.lineage, anchor, device_key)).toBe(false);
    const again = session.reproduce(p.identifier, p.code, false, born.seed, null, born.key);
    expect(createHash('sha512').update(again.source).digest('hex')).toBe(createHash('sha512').update(born.source).digest('hex'));

    const adapter = new MemoryAdapter();
    const child_create = module_of(again.source);
    const options = { seed: born.seed, lineage: born.lineage, keys: { BRINDLOW_API_KEY: born.key } };
    const child = (await started(child_create, p.code, adapter, options))(key_tag(born.key));
    child.unit(bind_unit(`module.exports = function (quorvel) {
      quorvel\`<api_key>\`.lib\`b\`.bean\`n :: unique\`.scope\`database\`.has\`count:0\`
        .override\`initialize\`(x => { count.set(count.get + 1) })()
    }`, born.key));
    await child.__database.__flush();
    const reopened = (await started(module_of(again.source), p.code, adapter, options))(key_tag(born.key));
    expect(reopened.__database.__snapshot().__parts['bean:b.n']).toContain('"count":1');
    // A child re-born from its own text bears offspring with the same text.
    expect(module_of(born.source)).not.toBe(child_create);
  }, 60000);
});
