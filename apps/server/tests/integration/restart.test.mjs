// Accounts and retained traffic written before a SIGKILL are there after restart.
/* global setImmediate */
import { afterAll, describe, expect, it } from 'vitest';
import { api, isJson, openSocket, signup, sleep, startServer } from './harness.mjs';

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
    // A frame is passed on only once it is committed: nothing to wait for.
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

  // SIGTERM must end the node in order (the harness fails a stop that is not) with the
  // same promise as a kill: nothing anyone received is lost.
  it.each(['SIGKILL', 'SIGTERM'])('keeps every frame anyone received, and never reuses a number, after %s under load', async (signal) => {
    const first = await startServer({ args: ['--retain-frames', '100000', '--open-rooms', 'load-room'] });
    const room = 'load-room';
    const senders = await Promise.all(
      [0, 1, 2].map(async (i) => {
        const s = openSocket(`${first.wsBase}/ws?room=${room}&device=sender-${i}`);
        await s.opened;
        return s;
      }),
    );
    const receiver = openSocket(`${first.wsBase}/ws?room=${room}&device=receiver`);
    await receiver.opened;
    // Each sender keeps its socket full until the server dies.
    let sent = 0;
    const flood = senders.map(async (s, i) => {
      while (s.ws.readyState === 1) {
        for (let k = 0; k < 50 && s.ws.bufferedAmount < 256 * 1024; k++) s.send(`m-${i}-${sent++}`);
        await new Promise((r) => setImmediate(r));
      }
    });
    const received = () => receiver.frames.filter((f) => f.startsWith('m-'));
    while (received().length < 2000) await new Promise((r) => setImmediate(r));
    await first.stop(signal);
    await Promise.all(flood);
    await receiver.closed;
    const got = received();

    const again = await startServer({ dataDir: first.dir, args: ['--retain-frames', '100000', '--open-rooms', 'load-room'] });
    try {
      const seq = (await api(again.base, 'GET', `/api/rooms/${room}/seq`)).json.seq;
      expect(seq).toBeGreaterThanOrEqual(got.length);
      const replay = openSocket(`${again.wsBase}/ws?room=${room}&device=late&since=0`);
      await replay.opened;
      const replayedCount = () => replay.frames.filter((f) => f.startsWith('m-')).length;
      for (let i = 0; i < 400 && replayedCount() < seq; i++) await sleep(50);
      const replayed = new Set(replay.frames.filter((f) => f.startsWith('m-')));
      expect(replayed.size).toBe(seq);
      expect(got.filter((f) => !replayed.has(f))).toEqual([]);
      // The next frame takes the next number.
      const a = openSocket(`${again.wsBase}/ws?room=${room}&device=after`);
      await a.opened;
      a.send('after the restart');
      for (let i = 0; i < 200; i++) {
        if ((await api(again.base, 'GET', `/api/rooms/${room}/seq`)).json.seq === seq + 1) break;
        await sleep(25);
      }
      expect((await api(again.base, 'GET', `/api/rooms/${room}/seq`)).json.seq).toBe(seq + 1);
      a.close();
      replay.close();
    } finally {
      await again.stop();
      again.remove();
    }
  });
});
