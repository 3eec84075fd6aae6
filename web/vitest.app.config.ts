import { defineConfig } from 'vitest/config';

// The real application under its own Xvfb, run by `npm run test:app`.
export default defineConfig({
  test: {
    include: ['tests/app/**/*.app.test.ts'],
    environment: 'node',
    testTimeout: 300_000,
    hookTimeout: 120_000,
    fileParallelism: false
  }
});
