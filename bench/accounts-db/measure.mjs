/* global process, console */
// Requests per second of a store-bound read and write on two single nodes, one per engine.
import { api, signup, startServer } from '../../apps/server/tests/integration/harness.mjs';
import { startPostgres } from '../../apps/server/tests/cluster/postgres.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const CONCURRENCY = 16;

async function rate(call) {
  let next = 0;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: CONCURRENCY }, async () => {
      while (next < REQUESTS) {
        const i = next++;
        const r = await call(i);
        if (r.status !== 200) throw new Error(`status ${r.status}: ${r.text}`);
      }
    }),
  );
  return REQUESTS / (Number(process.hrtime.bigint() - start) / 1e9);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Commits synced on both sides, as SQLite's account commits are.
const pg = await startPostgres({ durable: true });
const nodes = [];
try {
  const engines = {
    sqlite: await startServer(),
    postgres: await startServer({ args: ['--database', pg.createDatabase()] }),
  };
  nodes.push(...Object.values(engines));
  // One account per client, so that only the last case makes writers collide on one row.
  const users = {};
  for (const [name, node] of Object.entries(engines)) {
    users[name] = [];
    for (let i = 0; i < CONCURRENCY; i++) users[name].push(await signup(node.base, 'bench'));
  }
  const profile = (node, u, i) =>
    api(node.base, 'POST', '/auth/me/profile', { token: u.token, body: { display_name: `n${i}` } });
  const work = {
    'session read (GET /auth/me)': (node, us) => (i) => api(node.base, 'GET', '/auth/me', { token: us[i % CONCURRENCY].token }),
    'profile write, an account per client': (node, us) => (i) => profile(node, us[i % CONCURRENCY], i),
    'profile write, every client one account': (node, us) => (i) => profile(node, us[0], i),
  };
  for (const [label, make] of Object.entries(work)) {
    const runs = { sqlite: [], postgres: [] };
    for (let round = 0; round < ROUNDS; round++) {
      // Alternating, so drift on a shared machine hits both alike.
      for (const name of round % 2 ? ['postgres', 'sqlite'] : ['sqlite', 'postgres']) {
        runs[name].push(await rate(make(engines[name], users[name])));
      }
    }
    const [s, p] = [median(runs.sqlite), median(runs.postgres)];
    console.log(`${label}: SQLite ${s.toFixed(0)}/s, PostgreSQL ${p.toFixed(0)}/s, ratio ${(p / s).toFixed(2)}`);
  }
} finally {
  for (const n of nodes) {
    await n.stop();
    n.remove();
  }
  pg.stop();
}
