// Cluster suite of tessary-server: several nodes on one throw-away NATS JetStream.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['**/*.test.mjs'],
    environment: 'node',
    testTimeout: 90000,
    hookTimeout: 60000,
    // Each file starts its own server; two cores are shared, so one file at a time.
    fileParallelism: false,
  },
});
