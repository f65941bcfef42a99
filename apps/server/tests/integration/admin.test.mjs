// `tessary-server admin` against the data directory of a running server.
import { spawn } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SERVER_BIN, api, b64url, openSocket, signup, sleep, startServer } from './harness.mjs';

const proof = (u) => ['tessary.v1', `tessary.bearer.${b64url(u.token)}`];

let srv;
beforeAll(async () => {
  srv = await startServer();
});
afterAll(async () => {
  await srv?.stop();
  srv?.remove();
});

function admin(...args) {
  return new Promise((resolve) => {
    const child = spawn(SERVER_BIN, ['admin', '--data-dir', srv.dir, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => resolve({ code, out, err }));
  });
}

async function roomOwnedBy(owner) {
  const room = `admin-${Date.now()}`;
  const s = openSocket(`${srv.wsBase}/ws?room=${room}&device=${owner.user.id}`, { protocols: proof(owner) });
  await s.opened;
  s.send('first words');
  await sleep(100);
  s.close();
  return room;
}

const memberIds = async (room, owner) =>
  (await api(srv.base, 'GET', `/api/rooms/${room}/members`, { token: owner.token })).json.members.map((m) => m.user_id);

describe('admin command', () => {
  it('finds, verifies and signs out an account, and mails nothing to give a reset link', async () => {
    const u = await signup(srv.base, 'adminfind');
    const listed = await admin('accounts', 'adminfind');
    expect(listed.code).toBe(0);
    const row = listed.out.split('\n').find((l) => l.startsWith(u.user.id));
    expect(row.split('\t').slice(0, 3)).toEqual([u.user.id, u.email, 'no']);

    expect((await admin('verify', u.email)).code).toBe(0);
    expect((await admin('accounts', u.user.id)).out).toContain(`${u.email}\tyes`);

    const ended = await admin('end-sessions', u.user.id);
    expect(ended.code).toBe(0);
    expect(ended.err).toContain(`admin: ended 1 sessions and 0 agent tokens of ${u.user.id}`);
    expect((await api(srv.base, 'GET', '/auth/me', { token: u.token })).status).toBe(401);

    const reset = await admin('--public-url', srv.base, 'reset-password', u.email);
    expect(reset.code).toBe(0);
    const link = reset.out.trim();
    expect(link.startsWith(`${srv.base}/app/#/reset-password?session=`)).toBe(true);
    const token = new URL(link.replace('#/', '')).searchParams.get('session');
    const exchanged = await api(srv.base, 'POST', '/auth/link/exchange', { body: { token } });
    expect(exchanged.status).toBe(200);
    expect(exchanged.json.user.id).toBe(u.user.id);
    expect(reset.err).not.toContain(token);
    expect(srv.mails().filter((m) => m.to === u.email)).toEqual([]);
  });

  it('adds and removes members, lists rooms, and deletes an account with its memberships', async () => {
    const [owner, other] = [await signup(srv.base, 'adminowner'), await signup(srv.base, 'adminother')];
    // Whole seconds: the listing shows no less.
    const began = Math.floor(Date.now() / 1000) * 1000;
    const room = await roomOwnedBy(owner);

    expect((await admin('add-member', room, other.email)).code).toBe(0);
    expect(await memberIds(room, owner)).toEqual([owner.user.id, other.user.id]);
    const rooms = await admin('rooms');
    const line = rooms.out.split('\n').find((l) => l.startsWith(`${room}\t`));
    const [, ownerEmail, open, count, members, last] = line.split('\t');
    expect([ownerEmail, open, count, members]).toEqual([owner.email, 'no', '2', `${owner.email},${other.email}`]);
    // The frame the owner sent, in the relay log.
    expect(last).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    expect(Date.parse(last)).toBeGreaterThanOrEqual(began);
    expect(Date.parse(last)).toBeLessThanOrEqual(Date.now());

    expect((await admin('remove-member', room, other.user.id)).code).toBe(0);
    expect(await memberIds(room, owner)).toEqual([owner.user.id]);
    expect((await admin('add-member', room, other.user.id)).code).toBe(0);

    const deleted = await admin('delete-account', other.email);
    expect(deleted.code).toBe(0);
    expect(deleted.err).toContain(`admin: deleted account ${other.user.id}`);
    expect(await memberIds(room, owner)).toEqual([owner.user.id]);
    expect((await api(srv.base, 'POST', '/auth/password/login', { body: { email: other.email, password: other.password } })).status).toBe(401);
    expect((await admin('accounts', other.user.id)).out.trim().split('\n')).toHaveLength(1);
  });

  it('says plainly what it cannot do', async () => {
    const owner = await signup(srv.base, 'adminerr');
    const room = await roomOwnedBy(owner);
    const cases = [
      { args: ['verify', 'nobody@example.com'], code: 1, err: 'no account nobody@example.com' },
      { args: ['remove-member', room, 'usr_missing'], code: 1, err: 'no account usr_missing' },
      { args: ['remove-member', 'no-such-room', owner.user.id], code: 1, err: `${owner.user.id} is not a member of no-such-room` },
      { args: ['add-member', room, owner.email], code: 1, err: `${owner.user.id} is already a member of ${room}` },
      { args: ['frobnicate'], code: 1, err: 'unknown command frobnicate' },
      { args: ['add-member', room], code: 2, err: 'Usage: tessary-server admin add-member ROOM ACCOUNT' },
      { args: ['--data-dir', '/nonexistent', 'rooms'], code: 1, err: 'no account store at /nonexistent/accounts.db' },
    ];
    for (const c of cases) {
      const r = await admin(...c.args);
      expect([r.code, r.err], c.args.join(' ')).toEqual([c.code, expect.stringContaining(c.err)]);
    }
    const help = await admin('delete-account', '--help');
    expect([help.code, help.out]).toEqual([0, 'Usage: tessary-server admin delete-account ACCOUNT\n']);
    expect((await admin('--help')).out).toContain('remove-member ROOM ACCOUNT');
  });
});
