/* global fetch, process, setTimeout */
// Driven by bench/auth-timing.sh with the server's base URL and its mail file.
import { readFileSync } from 'node:fs';

const [base, mailFile] = process.argv.slice(2);
const ROUNDS = Number(process.env.AUTH_TIMING_ROUNDS ?? 30);
const CONCURRENT_LOGINS = 16;

const post = (path, body) =>
  fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

async function waitForServer() {
  for (let i = 0; i < 400; i++) {
    try {
      if ((await fetch(`${base}/healthz`)).ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('server did not start');
}

async function timed(fn) {
  const start = process.hrtime.bigint();
  const res = await fn();
  await res.arrayBuffer();
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, status: res.status };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

await waitForServer();
const known = `known${Date.now()}@example.com`;
await post('/auth/password/signup', { email: known, password: 'bench-pass-1' });
// An account made by a link has no password.
const linkOnly = `linkonly${Date.now()}@example.com`;
await post('/auth/magic-link/request', { email: linkOnly });
const mails = readFileSync(mailFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const token = new URL(mails.at(-1).link.replace('#/', '')).searchParams.get('session');
await post('/auth/link/exchange', { token });

const kinds = {
  'wrong password, real account': () => known,
  'account without a password': () => linkOnly,
  'unknown address': (i) => `nobody${i}-${Date.now()}@example.com`,
};
const times = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
// One warm-up round, then interleaved rounds so load changes hit every kind alike.
for (let i = -1; i < ROUNDS; i++) {
  for (const [kind, email] of Object.entries(kinds)) {
    const t = await timed(() => post('/auth/password/login', { email: email(i), password: 'not-it-123' }));
    if (t.status !== 401) throw new Error(`${kind}: expected 401, got ${t.status}`);
    if (i >= 0) times[kind].push(t.ms);
  }
}
const baseline = median(times['wrong password, real account']);
console.log(`login refusal medians over ${ROUNDS} rounds (baseline: wrong password for a real account)`);
for (const [kind, xs] of Object.entries(times)) {
  console.log(`  ${kind.padEnd(30)} ${median(xs).toFixed(1).padStart(8)} ms   ratio ${(median(xs) / baseline).toFixed(2)}`);
}

async function cheapMedians() {
  const health = [];
  const app = [];
  for (let i = 0; i < 10; i++) {
    health.push((await timed(() => fetch(`${base}/healthz`))).ms);
    app.push((await timed(() => fetch(`${base}/app/`))).ms);
  }
  return { health: median(health), app: median(app) };
}
const idle = await cheapMedians();
let pending = CONCURRENT_LOGINS;
const logins = Array.from({ length: CONCURRENT_LOGINS }, () =>
  post('/auth/password/login', { email: known, password: 'not-it-123' })
    .then((r) => r.arrayBuffer())
    .finally(() => pending--),
);
const loaded = await cheapMedians();
const stillPending = pending;
await Promise.all(logins);
console.log(`cheap routes, median of 10 (baseline: idle server); of ${CONCURRENT_LOGINS} concurrent logins, ${stillPending} still pending after the loaded samples`);
console.log(`  /healthz idle ${idle.health.toFixed(1)} ms, beside logins ${loaded.health.toFixed(1)} ms`);
console.log(`  /app/    idle ${idle.app.toFixed(1)} ms, beside logins ${loaded.app.toFixed(1)} ms`);
