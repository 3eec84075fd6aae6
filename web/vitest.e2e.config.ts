import { defineConfig } from 'vitest/config';

// Browser tests over the built app (web/build), run by `npm run test:e2e`.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false
  }
});
