/* global fetch */
// Limits on guessing and flooding, each against a server whose settings make it quick to reach.
import { afterEach, describe, expect, it } from 'vitest';
import { api, signup, startServer } from './harness.mjs';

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

const login = (srv, email, password) => api(srv.base, 'POST', '/auth/password/login', { body: { email, password } });

function expectTooMany(r, text) {
  expect(r.status).toBe(429);
  expect(Number(r.headers.get('retry-after'))).toBeGreaterThanOrEqual(1);
  expect(r.json.error).toMatch(text);
}

describe('login guessing', () => {
  it.each([
    // One account guessed at: it locks, even for the right password; others stay open.
    { what: 'per account', args: ['--login-free-attempts', '3'], spread: false },
    // Many addresses (some unknown) from one client: the client locks.
    { what: 'per client address', args: ['--login-free-attempts-per-ip', '3'], spread: true },
  ])('locks $what with 429, Retry-After and a growing delay', async ({ args, spread }) => {
    const srv = await server(['--login-delay', '600', ...args]);
    const victim = await signup(srv.base, 'victim');
    const bystander = await signup(srv.base, 'bystander');
    for (let i = 0; i < 4; i++) {
      const email = spread ? `guess${i}@example.com` : victim.email;
      expect((await login(srv, email, `wrong-${i}-pass`)).status).toBe(401);
    }
    const locked = await login(srv, victim.email, victim.password);
    expectTooMany(locked, /^登录尝试过多，请 \d+ 分钟后再试$/);
    expect(Number(locked.headers.get('retry-after'))).toBeLessThanOrEqual(600);
    const other = await login(srv, bystander.email, bystander.password);
    expect(other.status).toBe(spread ? 429 : 200);
  });

  it('counts wrong current passwords on a password change as guesses', async () => {
    const srv = await server(['--login-free-attempts', '2', '--login-delay', '600']);
    const u = await signup(srv.base);
    const set = (current_password) =>
      api(srv.base, 'POST', '/auth/password/set', { token: u.token, body: { password: 'newpass99', current_password } });
    for (const wrong of ['wrongpass1', 'wrongpass2', 'wrongpass3']) expect((await set(wrong)).status).toBe(403);
    expectTooMany(await set(u.password), /^尝试次数过多/);
    expectTooMany(await login(srv, u.email, u.password), /^登录尝试过多/);
  });
});

describe('mail and sign-up flooding', () => {
  it('mails one address at most once per cooldown, known or not', async () => {
    const srv = await server(['--mail-cooldown', '600']);
    const u = await signup(srv.base);
    const cases = [
      ['/auth/magic-link/request', u.email],
      ['/auth/password/forgot', `nobody${Date.now()}@example.com`],
    ];
    for (const [path, email] of cases) {
      expect((await api(srv.base, 'POST', path, { body: { email } })).status).toBe(200);
      for (const again of ['/auth/magic-link/request', '/auth/password/forgot']) {
        expectTooMany(await api(srv.base, 'POST', again, { body: { email: ` ${email.toUpperCase()} ` } }), /^邮件发送过于频繁/);
      }
    }
    expect(srv.mails().filter((m) => m.to === u.email)).toHaveLength(1);
    expect((await api(srv.base, 'POST', '/auth/magic-link/request', { body: { email: `other${Date.now()}@example.com` } })).status).toBe(200);
  });

  it('gives each client address a budget of mails for fresh addresses, and the server one in all', async () => {
    const fresh = (n) => `fresh${n}-${Date.now()}@example.com`;
    const cases = [
      // One client asking for fresh addresses, by either mailing route.
      { args: ['--mails-per-client', '3'], client: () => ({}), text: /^邮件发送过于频繁，请 20 分钟后再试$/ },
      // Many clients, each within its budget, through a trusted proxy.
      { args: ['--mails-per-hour', '3', '--trusted-proxies', '127.0.0.1'], client: (i) => ({ 'X-Forwarded-For': `198.51.100.${i}` }), text: /^邮件发送过于频繁/ },
    ];
    for (const { args, client, text } of cases) {
      const srv = await server(args);
      for (let i = 0; i < 3; i++) {
        const path = i % 2 ? '/auth/password/forgot' : '/auth/magic-link/request';
        expect((await api(srv.base, 'POST', path, { body: { email: fresh(i) }, headers: client(i) })).status).toBe(200);
      }
      for (const path of ['/auth/magic-link/request', '/auth/password/forgot']) {
        const r = await api(srv.base, 'POST', path, { body: { email: fresh(9) }, headers: client(9) });
        expectTooMany(r, text);
        expect(Number(r.headers.get('retry-after'))).toBeLessThanOrEqual(1200);
      }
      expect(srv.mails()).toHaveLength(2);
    }
  });

  it('rate-limits the sign-up refusals that name taken addresses', async () => {
    const srv = await server(['--signup-free-refusals', '2', '--login-delay', '600']);
    // Successful sign-ups tell nothing about other accounts and do not count.
    for (let i = 0; i < 3; i++) await signup(srv.base);
    const u = await signup(srv.base);
    for (let i = 0; i < 3; i++) {
      expect((await api(srv.base, 'POST', '/auth/password/signup', { body: { email: u.email, password: 'another12' } })).status).toBe(409);
    }
    const probe = await api(srv.base, 'POST', '/auth/password/signup', { body: { email: u.email, password: 'another12' } });
    expectTooMany(probe, /^注册尝试过多/);
    // While locked, no sign-up from the address is answered.
    const fresh = await api(srv.base, 'POST', '/auth/password/signup', { body: { email: `fresh${Date.now()}@example.com`, password: 'another12' } });
    expect(fresh.status).toBe(429);
  });
});

describe('password hashing', () => {
  it('refuses with 503 when its queue is full, while cheap routes keep answering', async () => {
    const srv = await server(['--hash-workers', '1', '--hash-queue', '1', '--login-free-attempts-per-ip', '1000', '--login-free-attempts', '1000']);
    const u = await signup(srv.base);
    let pending = 0;
    const logins = Array.from({ length: 24 }, () => {
      pending++;
      return login(srv, u.email, 'wrong-pass-1').finally(() => pending--);
    });
    const cheap = await Promise.all([fetch(`${srv.base}/healthz`), fetch(`${srv.base}/app/`), api(srv.base, 'GET', '/auth/me', { token: u.token })]);
    expect(cheap.map((r) => r.status)).toEqual([200, 200, 200]);
    // The cheap requests did not wait for the hashing ahead of them.
    expect(pending).toBeGreaterThan(0);
    const results = await Promise.all(logins);
    const busy = results.filter((r) => r.status === 503);
    expect(busy.length).toBeGreaterThan(0);
    expect(busy[0].json.error).toBe('服务器繁忙，请稍后再试');
    expect(busy[0].headers.get('retry-after')).toBe('1');
    expect(results.filter((r) => r.status === 401).length).toBeGreaterThan(0);
  });
});
