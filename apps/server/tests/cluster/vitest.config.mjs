// Cluster suite of tessary-server (nodes sharing PostgreSQL, nodes on one NATS JetStream): run
// by ctest (see ../CMakeLists.txt) with TESSARY_SERVER_BIN naming the binary under test.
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
