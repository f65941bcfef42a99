/* global setImmediate */
// `tessary-server backup` while the server carries traffic, and `restore` into a new directory:
// the restored server has every account, session, membership and acknowledged frame.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { SERVER_BIN, api, b64url, openSocket, signup, sleep, startServer } from './harness.mjs';

const proof = (u) => ['tessary.v1', `tessary.bearer.${b64url(u.token)}`];
const ARGS = ['--retain-frames', '100000'];

let cleanups = [];
afterEach(async () => {
  for (const c of cleanups.reverse()) await c();
  cleanups = [];
});

function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'tessary-backup-'));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Runs the server binary with `args` to its end, without blocking the event loop. */
function run(args) {
  return new Promise((resolve) => {
    const child = spawn(SERVER_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => resolve({ code, out, err }));
  });
}

describe('backup and restore', () => {
  it('restores every account, membership and acknowledged frame of a backup taken during traffic', async () => {
    const srv = await startServer({ args: ARGS });
    cleanups.push(() => srv.remove());
    const [owner, member] = [await signup(srv.base, 'owner'), await signup(srv.base, 'member')];
    const room = `backup-${Date.now()}`;
    const url = (u) => `${srv.wsBase}/ws?room=${room}&device=${u.user.id}`;
    const sender = openSocket(url(owner), { protocols: proof(owner) });
    await sender.opened;
    await sleep(50);
    const invite = await api(srv.base, 'POST', '/auth/invites', { token: owner.token, body: { kind: 'room', room_id: room, max_uses: -1 } });
    expect((await api(srv.base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: member.token })).json.joined).toBe(true);
    const receiver = openSocket(url(member), { protocols: proof(member) });
    await receiver.opened;

    // The owner keeps sending; a frame the member received was committed (acknowledged).
    let sending = true;
    let n = 0;
    const flood = (async () => {
      while (sending && sender.ws.readyState === 1) {
        for (let k = 0; k < 20 && sender.ws.bufferedAmount < 64 * 1024; k++) sender.send(`f-${n++}`);
        await new Promise((r) => setImmediate(r));
      }
    })();
    const received = () => receiver.frames.filter((f) => f.startsWith('f-'));
    while (received().length < 500) await sleep(10);
    const acknowledged = received();

    const backupDir = join(tempDir(), 'copy');
    const backup = await run(['backup', '--data-dir', srv.dir, '--to', backupDir]);
    expect(backup.err).toBe('');
    expect(backup.code).toBe(0);
    expect(backup.out).toContain('accounts.db, relay.db, secret.key');
    const sentDuringBackup = received().length - acknowledged.length;
    sending = false;
    await flood;
    sender.close();
    receiver.close();
    await srv.stop();
    expect(sentDuringBackup).toBeGreaterThan(0);

    const restoredDir = join(tempDir(), 'data');
    const restore = await run(['restore', '--from', backupDir, '--data-dir', restoredDir]);
    expect(restore.code).toBe(0);
    const again = await startServer({ dataDir: restoredDir, args: ARGS });
    cleanups.push(() => again.stop());

    for (const u of [owner, member]) {
      expect((await api(again.base, 'GET', '/auth/me', { token: u.token })).json.user.id).toBe(u.user.id);
      expect((await api(again.base, 'POST', '/auth/password/login', { body: { email: u.email, password: u.password } })).status).toBe(200);
    }
    const members = await api(again.base, 'GET', `/api/rooms/${room}/members`, { token: member.token });
    expect(members.json.members.map((m) => [m.user_id, m.role])).toEqual([[owner.user.id, 'owner'], [member.user.id, 'member']]);

    // Frames are numbered in order from 1: the first ones replayed are the acknowledged ones.
    const seq = (await api(again.base, 'GET', `/api/rooms/${room}/seq`, { token: owner.token })).json.seq;
    expect(seq).toBeGreaterThanOrEqual(acknowledged.length);
    // Replayed to the member: a device is not sent back its own frames.
    const replay = openSocket(`${again.wsBase}/ws?room=${room}&device=${member.user.id}&since=0`, { protocols: proof(member) });
    await replay.opened;
    const replayed = () => replay.frames.filter((f) => f.startsWith('f-'));
    for (let i = 0; i < 400 && replayed().length < seq; i++) await sleep(25);
    expect(replayed().slice(0, acknowledged.length)).toEqual(acknowledged);
    replay.close();
  }, 60000);

  it('refuses to overwrite: a backup into a full directory, a restore into a used data directory', async () => {
    const srv = await startServer();
    cleanups.push(() => srv.remove());
    await srv.stop();
    const full = tempDir();
    writeFileSync(join(full, 'keep.txt'), 'mine');
    const cases = [
      { args: ['backup', '--data-dir', srv.dir, '--to', full], error: `backup goes into a new or empty directory: ${full}` },
      { args: ['backup', '--data-dir', join(full, 'none'), '--to', join(full, 'x')], error: 'no data directory at' },
      { args: ['restore', '--from', full, '--data-dir', join(full, 'x')], error: `no backup at ${full}` },
      { args: ['restore', '--from', srv.dir, '--data-dir', full], error: `restore goes into a new or empty data directory: ${full}` },
      { args: ['backup', '--data-dir', srv.dir], error: 'backup needs --to DIR' },
    ];
    for (const c of cases) {
      const r = spawnSync(SERVER_BIN, c.args, { encoding: 'utf8' });
      expect(r.status, c.args.join(' ')).not.toBe(0);
      expect(r.stderr, c.args.join(' ')).toContain(c.error);
    }
  });
});
