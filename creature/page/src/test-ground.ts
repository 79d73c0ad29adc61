// Node tests: the page's files from the engine's build and the fixture units.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { internals } from './engine.js';

declare const __ENGINE_DIST__: string;
export const ENGINE_DIST: string = __ENGINE_DIST__;
export const UNITS_DIR = fileURLToPath(new URL('../test/units/', import.meta.url));

export function served_text(path: string): string | null {
  try {
    if (path.startsWith('/vendor/')) return readFileSync(ENGINE_DIST + path, 'utf8');
    if (path.startsWith('/creature/')) return readFileSync(UNITS_DIR + path.slice('/creature/'.length), 'utf8');
  } catch {
    return null;
  }
  return null;
}

// Serves the build and the fixtures; `changed` replaces single files.
export function serve_files(changed: Record<string, string | null> = {}) {
  const fetched: string[] = [];
  internals.fetch_text = async (path: string, missing_ok = false) => {
    fetched.push(path);
    const text = path in changed ? changed[path] : served_text(path);
    if (text === null || text === undefined) {
      if (missing_ok) return null;
      throw new Error(path + ': 404');
    }
    return text;
  };
  return fetched;
}

export function development_ancestor(seed: string) {
  const file = JSON.parse(served_text('/vendor/quorvel.lineage.json')!);
  const dev = JSON.parse(readFileSync(fileURLToPath(new URL('../../mind/tools/development-identity.json', import.meta.url)), 'utf8'));
  return { identifier: file.identifier as string, code: dev.code as string, key: dev.key as string, seed };
}
