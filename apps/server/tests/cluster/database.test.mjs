/* global Buffer, fetch, setTimeout */
// Several tessary-server nodes on one real PostgreSQL: what one node writes, every node
// reads, and races between nodes have one winner.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SERVER_BIN, api, freePort, signup, sleep, startServer } from '../integration/harness.mjs';
import { startPostgres } from './postgres.mjs';

let pg;
const nodes = [];

async function startNode(url, name, extra = []) {
  const node = await startServer({ args: ['--database', url, '--node-id', name, ...extra] });
  nodes.push(node);
  return node;
}

/** Runs the server until it exits; resolves with its exit code and what it wrote to stderr. */
function runToExit(args) {
  const dir = mkdtempSync(join(tmpdir(), 'tessary-cluster-'));
  return new Promise((resolve) => {
    const child = spawn(SERVER_BIN, ['--listen', '127.0.0.1:0', '--data-dir', dir, ...args], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
      resolve({ code, err });
    });
  });
}

const linkToken = (link) => new URL(link.replace('#/', '')).searchParams.get('session');

beforeAll(async () => {
  pg = await startPostgres();
}, 60000);

afterAll(async () => {
  for (const n of nodes) {
    await n.stop();
    n.remove();
  }
  pg?.stop();
});

describe('two nodes on one database', () => {
  let a;
  let b;
  beforeAll(async () => {
    const url = pg.createDatabase();
    [a, b] = [await startNode(url, 'node-a'), await startNode(url, 'node-b')];
  });

  it('names itself in /healthz and in its log, and never logs the password', async () => {
    for (const [node, name] of [[a, 'node-a'], [b, 'node-b']]) {
      const health = await api(node.base, 'GET', '/healthz');
      expect(health.status).toBe(200);
      expect(health.json).toMatchObject({ ok: true, node: name, database: 'ok' });
      expect(node.log()).toContain(` ${name} info listening on`);
      expect(node.log()).toContain(`postgresql://${pg.user}:***@`);
      expect(node.log()).not.toContain(pg.password);
    }
  });

  it('agrees on accounts, sessions, keys, invitations and memberships', async () => {
    const u = await signup(a.base, 'cross');
    const login = await api(b.base, 'POST', '/auth/password/login', { body: { email: u.email, password: u.password } });
    expect(login.status).toBe(200);
    expect((await api(b.base, 'GET', '/auth/me', { token: u.token })).json.user.id).toBe(u.user.id);

    const key = Buffer.alloc(32, 7).toString('base64');
    expect((await api(a.base, 'POST', '/auth/me/pubkey', { token: u.token, body: { pubkey_b64: key } })).status).toBe(200);
    expect((await api(b.base, 'GET', '/auth/me/pubkeys', { token: login.json.session })).json.pubkeys).toEqual([
      expect.objectContaining({ pubkey_b64: key, revoked_at: null }),
    ]);

    const room = `cross-${Date.now()}`;
    const invite = await api(a.base, 'POST', '/auth/invites', { token: u.token, body: { kind: 'room', room_id: room, max_uses: 2 } });
    expect(invite.status).toBe(200);
    const guests = [await signup(b.base, 'guest'), await signup(a.base, 'guest')];
    expect((await api(b.base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: guests[0].token })).json.joined).toBe(true);
    expect((await api(a.base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: guests[1].token })).json.joined).toBe(true);
    const members = await api(a.base, 'GET', `/api/rooms/${room}/members`, { token: u.token });
    expect(members.json.members.map((m) => m.user_id).sort()).toEqual([u.user.id, ...guests.map((g) => g.user.id)].sort());
    // Both nodes key the redeemer address hash alike: one address, one hash.
    const seen = await api(b.base, 'GET', `/auth/invites/${invite.json.token}/redemptions`, { token: u.token });
    const hashes = seen.json.redemptions.map((r) => r.ip_hash);
    expect(hashes).toHaveLength(2);
    expect(hashes[0]).toBeTruthy();
    expect(hashes[1]).toBe(hashes[0]);

    // A picture set through one node is served, and removed, by the other.
    const image = execFileSync('convert', ['-size', '8x8', 'xc:#3b82f6', 'png:-']);
    const up = await api(a.base, 'POST', '/auth/me/avatar', { token: u.token, body: { data_url: 'data:image/png;base64,' + image.toString('base64') } });
    expect(up.status).toBe(200);
    const served = await fetch(b.base + up.json.user.avatar_url);
    expect(served.headers.get('content-type')).toBe('image/png');
    expect(Buffer.from(await served.arrayBuffer()).equals(image)).toBe(true);
    expect((await api(b.base, 'DELETE', '/auth/me/avatar', { token: u.token })).status).toBe(200);
    expect((await fetch(a.base + up.json.user.avatar_url)).status).toBe(404);

    // Signing out on one node ends the session on the other.
    expect((await api(b.base, 'POST', '/auth/logout', { token: u.token })).status).toBe(200);
    expect((await api(a.base, 'GET', '/auth/me', { token: u.token })).status).toBe(401);
  });

  it('lets exactly one node win a race for the same handle, link or last invitation place', async () => {
    for (let round = 0; round < 5; round++) {
      const [x, y] = [await signup(a.base, 'racer'), await signup(b.base, 'racer')];
      const handle = `race${Date.now() % 1e9}${round}`;
      const claims = await Promise.all([
        api(a.base, 'POST', '/auth/me/username', { token: x.token, body: { username: handle } }),
        api(b.base, 'POST', '/auth/me/username', { token: y.token, body: { username: handle.toUpperCase() } }),
      ]);
      expect(claims.map((c) => c.status).sort()).toEqual([200, 409]);

      const email = `once${Date.now()}${round}@example.com`;
      await api(a.base, 'POST', '/auth/magic-link/request', { body: { email } });
      const token = linkToken(a.mails().filter((m) => m.to === email).pop().link);
      const uses = await Promise.all(
        [a, b, a, b].map((n) => api(n.base, 'POST', '/auth/link/exchange', { body: { token } })),
      );
      expect(uses.map((r) => r.status).sort()).toEqual([200, 410, 410, 410]);

      const invite = await api(a.base, 'POST', '/auth/invites', { token: x.token, body: { kind: 'use', max_uses: 1 } });
      const redeemers = [await signup(a.base, 'r'), await signup(b.base, 'r')];
      const redeemed = await Promise.all(
        redeemers.map((r, i) => api([a, b][i].base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: r.token })),
      );
      expect(redeemed.map((r) => r.status).sort()).toEqual([200, 410]);
      const listed = await api(b.base, 'GET', '/auth/invites', { token: x.token });
      expect(listed.json.invites[0]).toMatchObject({ used_count: 1, max_uses: 1 });
    }
  });

  it('gives a room one owner when two nodes claim it at once', async () => {
    for (let round = 0; round < 5; round++) {
      const room = `claim-${Date.now()}-${round}`;
      const [x, y] = [await signup(a.base, 'owner'), await signup(b.base, 'owner')];
      // Making an invitation for a room nobody owns claims it.
      const made = await Promise.all([
        api(a.base, 'POST', '/auth/invites', { token: x.token, body: { kind: 'room', room_id: room, max_uses: 1 } }),
        api(b.base, 'POST', '/auth/invites', { token: y.token, body: { kind: 'room', room_id: room, max_uses: 1 } }),
      ]);
      expect(made.map((r) => r.status).sort()).toEqual([200, 403]);
      const winner = made[0].status === 200 ? x : y;
      const members = await api(a.base, 'GET', `/api/rooms/${room}/members`, { token: winner.token });
      expect(members.json.members).toEqual([expect.objectContaining({ user_id: winner.user.id, role: 'owner' })]);
    }
  });
});

describe('start-up', () => {
  it('migrates an empty database once when two nodes start together', async () => {
    const url = pg.createDatabase();
    const [x, y] = await Promise.all([startNode(url, 'first'), startNode(url, 'second')]);
    expect(pg.query(url, 'SELECT version FROM schema_steps ORDER BY version')).toEqual(['1', '2', '3']);
    const migrated = [x, y].filter((n) => n.log().includes('database schema at version 1'));
    expect(migrated).toHaveLength(1);
    const u = await signup(x.base, 'fresh');
    expect((await api(y.base, 'GET', '/auth/me', { token: u.token })).status).toBe(200);
  });

  it('exits with one masked line when the database cannot be used', async () => {
    const closed = await freePort();
    const cases = [
      { url: `postgresql://tessary:hunter2secret@127.0.0.1:${closed}/x`, shows: `postgresql://tessary:***@127.0.0.1:${closed}/x` },
      { url: pg.url('postgres', 'hunter2secret'), shows: `postgresql://${pg.user}:***@127.0.0.1:${pg.port}/postgres` },
      { url: `postgres://127.0.0.1:${pg.port}/x?user=tessary&password=hunter2secret`, shows: 'password=***' },
    ];
    for (const c of cases) {
      const { code, err } = await runToExit(['--database', c.url]);
      expect(code).not.toBe(0);
      expect(err.trim().split('\n')).toHaveLength(1);
      expect(err).toContain('cannot reach the database');
      expect(err).toContain(c.shows);
      expect(err).not.toContain('hunter2secret');
    }
    const wrong = await runToExit(['--database', 'mysql://root:hunter2secret@127.0.0.1/x']);
    expect(wrong.code).toBe(2);
    expect(wrong.err).not.toContain('hunter2secret');
  });
});

// Last: it stops the database under running nodes.
describe('losing the database', () => {
  it('answers 503, reports degraded, and recovers when the database returns', async () => {
    const url = pg.createDatabase();
    const node = await startNode(url, 'survivor');
    const u = await signup(node.base, 'survivor');
    pg.halt();
    let health;
    for (let i = 0; i < 100; i++) {
      health = await api(node.base, 'GET', '/healthz');
      if (health.status !== 200) break;
      await sleep(100);
    }
    expect(health.status).toBe(503);
    expect(health.json).toMatchObject({ ok: false, node: 'survivor', database: 'unavailable' });
    const me = await api(node.base, 'GET', '/auth/me', { token: u.token });
    expect(me.status).toBe(503);
    expect(me.headers.get('retry-after')).toBe('1');

    pg.start();
    for (let i = 0; i < 150; i++) {
      health = await api(node.base, 'GET', '/healthz');
      if (health.status === 200) break;
      await sleep(100);
    }
    expect(health.json).toMatchObject({ ok: true, database: 'ok' });
    expect((await api(node.base, 'GET', '/auth/me', { token: u.token })).status).toBe(200);
    // One line per change of state, however many requests failed meanwhile.
    expect(node.log().match(/database unavailable/g)).toHaveLength(1);
    expect(node.log().match(/database reachable again/g)).toHaveLength(1);
  });
});
