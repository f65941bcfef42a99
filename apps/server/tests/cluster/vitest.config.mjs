// Cluster suite of tessary-server (nodes sharing PostgreSQL): run by ctest (see ../CMakeLists.txt) with
// TESSARY_SERVER_BIN naming the binary under test.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['**/*.test.mjs'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 30000,
    // Each file starts its own server; two cores are shared, so one file at a time.
    fileParallelism: false,
  },
});
