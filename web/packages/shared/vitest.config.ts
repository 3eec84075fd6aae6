import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // Engine tests share servers; run files one after another.
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000
  }
});
