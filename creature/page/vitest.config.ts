import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The engine's kit is served under /vendor/; tests take it from the engine's build.
const dist = process.env.QUORVEL_ENGINE_DIST || fileURLToPath(new URL('../../build/ci/creature/mind/dist', import.meta.url));

export default defineConfig({
  resolve: {
    alias: [
      { find: /^\/vendor\/(unit|artifact)\.js$/, replacement: dist + '/vendor/$1.js' },
    ],
  },
  define: { __ENGINE_DIST__: JSON.stringify(dist) },
  test: {
    include: ['src/**/*.test.ts'],
    testTimeout: 60000,
    hookTimeout: 60000,
    pool: 'forks',
  },
});
