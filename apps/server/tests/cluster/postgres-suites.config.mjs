// The integration suites on accounts, admission, invitations and mail, run again with accounts in
// PostgreSQL: the same behaviour on either engine.
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  test: {
    root: resolve(here, '../integration'),
    include: ['accounts.test.mjs', 'admission.test.mjs', 'invites.test.mjs', 'agent.test.mjs', 'mail.test.mjs'],
    globalSetup: [resolve(here, 'postgres-setup.mjs')],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
