import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Build settings of the page, fixed into the built code. The CMake build passes its cache values
// (MARLIX_SERVER_URL, MARLIX_ENABLED_BACKENDS) through the environment; a plain `npm run build` or `npm run dev`
// takes the same defaults as CMake.
const serverUrl = process.env.MARLIX_SERVER_URL ?? 'http://127.0.0.1:18080';
const enabledBackends = process.env.MARLIX_ENABLED_BACKENDS ?? '521.VE,xais';

// The built page goes to the top-level dist/, which the window embeds and the browser host serves. The second
// document, bridge-check.html, exercises the bridge for its own tests; the product never links to it.
export default defineConfig({
  plugins: [react()],
  base: '/',
  define: {
    __MARLIX_SERVER_URL__: JSON.stringify(serverUrl),
    __MARLIX_ENABLED_BACKENDS__: JSON.stringify(enabledBackends),
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        'bridge-check': resolve(import.meta.dirname, 'bridge-check.html'),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  // Components are tested in a DOM; the logic files run in plain Node, which starts in a fraction of jsdom's time
  // (a file that needs the DOM says so in its first line). Each file still gets a fresh module graph of its own, in
  // a worker thread rather than a child process: a quarter less processor time on two cores.
  //
  // Half the cores' worth of workers: the page's tests run beside the other test layers, two to a core, and a worker
  // that the busy main thread has not heard from within Vitest's own fixed minute fails the run. With a worker per
  // core that happened on eight loaded cores (load average 25).
  test: {
    pool: 'threads',
    maxWorkers: '50%',
    projects: [
      { extends: true, test: { name: 'components', environment: 'jsdom', include: ['src/**/*.test.tsx'] } },
      { extends: true, test: { name: 'logic', environment: 'node', include: ['src/**/*.test.ts'] } },
    ],
  },
});
