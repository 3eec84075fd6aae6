// Builds the grid harness page: the result grid over the real models, with
// canned pages, for the browser tests and their screenshots.
import { svelte, vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const web = fileURLToPath(new URL('../../..', import.meta.url));

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: './',
  logLevel: 'warn',
  plugins: [svelte({ preprocess: vitePreprocess(), configFile: false })],
  resolve: {
    alias: {
      $lib: `${web}src/lib`,
      '@veltrane/shared': `${web}packages/shared/src`
    }
  },
  build: { outDir: `${web}test-results/grid-build`, emptyOutDir: true }
});
