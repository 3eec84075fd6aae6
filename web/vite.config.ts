import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';
import { etlCatalogue } from './etl-catalogue';

export default defineConfig({
  plugins: [etlCatalogue(), sveltekit(), svelteTesting()],
  server: { fs: { allow: ['packages/shared/src'] } },
  test: {
    include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts', 'tests/sql/**/*.test.ts', 'tests/native/**/*.test.ts'],
    exclude: ['packages/**', 'node_modules/**', 'build/**'],
    environment: 'happy-dom',
    restoreMocks: true,
    // A safety net only: the sql and native files start real engines, which a
    // loaded two-core machine can slow well past the defaults.
    testTimeout: 30_000,
    hookTimeout: 60_000
  }
});
