import { defineConfig } from 'vitest/config';

// The pages are served by the program from its own origin, so asset paths are
// absolute and nothing is inlined into the HTML (the content policy allows
// scripts from 'self' only). `CORVALITH_SERVE` (the address printed by
// `corvalith --serve`) lets the dev server reach a running core.
declare const process: { env: Record<string, string | undefined> };
const serve = process.env.CORVALITH_SERVE;

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
  server: serve
    ? {
        proxy: {
          '/__cv': { target: serve, changeOrigin: false },
          '/corvalith-bridge.js': { target: serve, changeOrigin: false },
        },
      }
    : undefined,
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    setupFiles: ['./vitest.setup.mjs'],
    // A slow machine must not fail a test by its clock: Vitest's own 5 s limit
    // per test is raised to one that only a hang reaches.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
