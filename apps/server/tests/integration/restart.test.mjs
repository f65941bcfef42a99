// Accounts and retained traffic written before a SIGKILL are there after restart.
import { afterAll, describe, expect, it } from 'vitest';
/* global setTimeout */
import { api, isJson, openSocket, signup, startServer } from './harness.mjs';

let srv;
afterAll(() => srv?.remove());

describe('restart', () => {
  it('keeps accounts, sessions and room traffic across a SIGKILL', async () => {
    const args = ['--open-rooms', 'restart-room'];
    srv = await startServer({ args });
    const u = await signup(srv.base);
    const room = 'restart-room';
    const a = openSocket(`${srv.wsBase}/ws?room=${room}&device=dev-a`);
    const b = openSocket(`${srv.wsBase}/ws?room=${room}&device=dev-b`);
    await Promise.all([a.opened, b.opened]);
    await b.next(isJson('presence'));
    for (const t of ['first', 'second', 'third']) a.send(t);
    await b.next((f) => f === 'third');
    // Retained frames are committed by the relay's writer thread within milliseconds of delivery.
    await new Promise((r) => setTimeout(r, 200));
    await srv.stop('SIGKILL');

    srv = await startServer({ dataDir: srv.dir, args });
    expect((await api(srv.base, 'GET', '/auth/me', { token: u.token })).json.user.id).toBe(u.user.id);
    expect((await api(srv.base, 'POST', '/auth/password/login', { body: { email: u.email, password: u.password } })).status).toBe(200);
    const c = openSocket(`${srv.wsBase}/ws?room=${room}&device=dev-c&since=1`);
    await c.opened;
    expect([await c.next(), await c.next()]).toEqual(['second', 'third']);
    // Numbering continues after the restart.
    expect((await api(srv.base, 'GET', `/api/rooms/${room}/seq`)).json.seq).toBe(3);
    c.close();
    await srv.stop();
  });
});
