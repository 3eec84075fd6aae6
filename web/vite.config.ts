import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';
import { readFileSync } from 'node:fs';
import { etlCatalogue } from './etl-catalogue';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

export default defineConfig({
  plugins: [etlCatalogue(), sveltekit(), svelteTesting()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  server: { fs: { allow: ['packages/shared/src'] } },
  test: {
    include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts', 'tests/sql/**/*.test.ts', 'tests/native/**/*.test.ts'],
    exclude: ['packages/**', 'node_modules/**', 'build/**'],
    environment: 'happy-dom',
    restoreMocks: true
  }
});
