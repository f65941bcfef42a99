// Whom limits count: the peer, or behind a trusted proxy the client it names; IPv6 per /64.
import { afterEach, describe, expect, it } from 'vitest';
import { api, openSocket, startServer } from './harness.mjs';

let servers = [];
async function server(args) {
  const s = await startServer({ args });
  servers.push(s);
  return s;
}
afterEach(async () => {
  for (const s of servers) {
    await s.stop();
    s.remove();
  }
  servers = [];
});

const failLogin = (srv, headers) =>
  api(srv.base, 'POST', '/auth/password/login', { body: { email: 'nobody@example.com', password: 'wrong-pass-1' }, headers });
const xff = (value) => ({ 'X-Forwarded-For': value });

describe('client address behind proxies', () => {
  it('ignores forwarding headers from peers that are not trusted proxies', async () => {
    const srv = await server(['--login-free-attempts-per-ip', '2', '--login-delay', '600']);
    for (let i = 0; i < 3; i++) expect((await failLogin(srv, xff(`198.51.100.${i}`))).status).toBe(401);
    expect((await failLogin(srv, xff('198.51.100.99'))).status).toBe(429);
  });

  it('counts the client a trusted proxy names, IPv6 clients per /64', async () => {
    // Every guess is for one account, which must not lock first.
    const srv = await server(['--trusted-proxies', '127.0.0.1', '--login-free-attempts-per-ip', '2', '--login-free-attempts', '1000', '--login-delay', '600']);
    const cases = [
      // Each guess comes with a different made-up hop left of the one the proxy wrote.
      { guesses: (i) => xff(`203.0.113.${i}, 198.51.100.1`), locked: [xff('198.51.100.1'), xff('198.51.100.2, 198.51.100.1')], open: [xff('198.51.100.2')] },
      {
        guesses: (i) => xff(`2001:db8:1:2::${i + 1}`),
        locked: [xff('2001:db8:1:2:ffff::9'), { Forwarded: 'for="[2001:db8:1:2::7]:4711"' }],
        open: [xff('2001:db8:1:3::1'), { Forwarded: 'for=192.0.2.44' }],
      },
    ];
    for (const { guesses, locked, open } of cases) {
      for (let i = 0; i < 3; i++) expect((await failLogin(srv, guesses(i))).status).toBe(401);
      for (const headers of locked) expect((await failLogin(srv, headers)).status, JSON.stringify(headers)).toBe(429);
      for (const headers of open) expect((await failLogin(srv, headers)).status, JSON.stringify(headers)).toBe(401);
    }
  });

  it('caps the sockets of each client behind the proxy, not the proxy', async () => {
    const srv = await server(['--trusted-proxies', '127.0.0.1', '--max-connections-per-address', '2', '--open-rooms', 'lobby']);
    const attempt = (device, client) => {
      const s = openSocket(`${srv.wsBase}/ws?room=lobby&device=${device}`, { headers: xff(client) });
      s.ws.on('error', () => {});
      return s.opened.then(() => s, (e) => e);
    };
    const held = [await attempt('a1', '198.51.100.1'), await attempt('a2', '2001:db8::1'), await attempt('a3', '2001:db8::2')];
    expect(held.every((s) => s.ws)).toBe(true);
    const refused = await attempt('a4', '2001:db8::3');
    expect(refused.status).toBe(429);
    // Another client, through the same proxy address, still gets in.
    const other = await attempt('b1', '198.51.100.2');
    expect(other.ws).toBeDefined();
    for (const s of [...held, other]) s.close();
  });
});
