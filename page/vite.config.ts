import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The built page goes to the top-level dist/, which the window embeds and the browser host serves.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
