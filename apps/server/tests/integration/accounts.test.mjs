/* global Buffer, fetch, URL */
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, signup, startServer } from './harness.mjs';

let srv;
beforeAll(async () => {
  srv = await startServer();
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

const png = (size) => execFileSync('convert', ['-size', `${size}x${size}`, 'xc:#3b82f6', 'png:-']);
const IMAGE_BUFFER = 16 * 1024 * 1024;

describe('password accounts', () => {
  it('signs up, signs in, reads itself and logs out', async () => {
    const email = `Mixed.Case${Date.now()}@Example.com`;
    const up = await api(srv.base, 'POST', '/auth/password/signup', { body: { email: ` ${email} `, password: 'abcdefg1' } });
    expect(up.status).toBe(200);
    expect(up.json.user).toEqual({
      id: expect.stringMatching(/^usr_[a-z0-9]+$/),
      email: email.toLowerCase(),
      display_name: null,
      username: null,
      avatar_url: null,
      email_verified: false,
    });
    const again = await api(srv.base, 'POST', '/auth/password/signup', { body: { email, password: 'abcdefg1' } });
    expect(again.status).toBe(409);
    expect(again.json.error).toBeTruthy();

    const bad = await api(srv.base, 'POST', '/auth/password/login', { body: { email, password: 'wrongpass1' } });
    expect(bad.status).toBe(401);
    expect(bad.json.error).toBe('邮箱或密码错误');
    const login = await api(srv.base, 'POST', '/auth/password/login', { body: { email, password: 'abcdefg1' } });
    expect(login.status).toBe(200);
    expect(login.json.session).not.toBe(up.json.session);

    const me = await api(srv.base, 'GET', '/auth/me', { token: login.json.session });
    expect(me.json.user.id).toBe(up.json.user.id);
    expect((await api(srv.base, 'POST', '/auth/logout', { token: login.json.session })).json).toEqual({ ok: true });
    expect((await api(srv.base, 'GET', '/auth/me', { token: login.json.session })).status).toBe(401);
    // The other session is untouched.
    expect((await api(srv.base, 'GET', '/auth/me', { token: up.json.session })).status).toBe(200);
  });

  it('refuses weak passwords and changes the password of the signed-in account', async () => {
    const u = await signup(srv.base);
    for (const password of ['short1', 'onlyletters', '12345678']) {
      const r = await api(srv.base, 'POST', '/auth/password/set', { token: u.token, body: { password, current_password: u.password } });
      expect(r.status).toBe(400);
      expect(r.json.error).toMatch(/8/);
    }
    const change = { password: 'newpass99', current_password: u.password };
    expect((await api(srv.base, 'POST', '/auth/password/set', { token: u.token, body: change })).status).toBe(200);
    const login = await api(srv.base, 'POST', '/auth/password/login', { body: { email: u.email, password: 'newpass99' } });
    expect(login.status).toBe(200);
  });

  it('answers bad input with a clear 4xx', async () => {
    const cases = [
      { raw: '{not json', status: 400 },
      { raw: '[1,2]', status: 400 },
      { raw: '', status: 400 },
      { body: { email: 42, password: 'abcdefg1' }, status: 400 },
      { body: { email: 'a@b.co' }, status: 400 },
      { body: { email: "x' OR '1'='1", password: 'abcdefg1' }, status: 400 },
      { raw: JSON.stringify({ email: 'a@b.co', password: 'x'.repeat(2 * 1024 * 1024) }), status: 413 },
    ];
    for (const c of cases) {
      const r = await api(srv.base, 'POST', '/auth/password/signup', c);
      expect(r.status, JSON.stringify(c).slice(0, 80)).toBe(c.status);
      expect(typeof r.json.error).toBe('string');
    }
    const unknown = await api(srv.base, 'GET', '/auth/nothing-here');
    expect(unknown.status).toBe(404);
    for (const token of ['garbage', "' OR 1=1 --", '']) {
      expect((await api(srv.base, 'GET', '/auth/me', { headers: { Authorization: `Bearer ${token}` } })).status).toBe(401);
    }
  });
});

const linkToken = (link) => new URL(link.replace('#/', '')).searchParams.get('session');
const exchange = (token) => api(srv.base, 'POST', '/auth/link/exchange', { body: { token } });
const me = (token) => api(srv.base, 'GET', '/auth/me', { token });
const setPassword = (token, body) => api(srv.base, 'POST', '/auth/password/set', { token, body });
// Every token handed out in this file; none may ever reach the server's log.
const seenTokens = [];
const remember = (t) => (seenTokens.push(t), t);

async function mailedLink(path, email) {
  const r = await api(srv.base, 'POST', path, { body: { email } });
  expect(r.json).toEqual({ ok: true, expires_in: 600 });
  const mails = srv.mails().filter((m) => m.to === email);
  return remember(linkToken(mails[mails.length - 1].link));
}

describe('e-mailed links', () => {
  it('sign-in and reset links work once, each use giving a fresh session', async () => {
    const u = await signup(srv.base);
    const cases = [
      { path: '/auth/magic-link/request', route: 'auth-success', email: `magic${Date.now()}@example.com`, kind: 'signin' },
      { path: '/auth/password/forgot', route: 'reset-password', email: u.email, kind: 'reset' },
    ];
    for (const c of cases) {
      await api(srv.base, 'POST', c.path, { body: { email: c.email } });
      const mail = srv.mails().filter((m) => m.to === c.email).pop();
      const link = mail.link;
      expect(link).toMatch(new RegExp(`^${srv.base}/app/#/${c.route}\\?session=[A-Za-z0-9_-]{43}$`));
      // The same route for the desktop app, in the same mail.
      expect(mail.app_link, c.kind).toBe('tessary://localhost/' + link.slice(link.indexOf('#')));
      expect(mail.body, c.kind).toContain(link);
      expect(mail.body, c.kind).toContain(mail.app_link);
      const token = remember(linkToken(link));
      // The link is no session by itself.
      expect((await me(token)).status, c.kind).toBe(401);
      const first = await exchange(token);
      expect(first.status, c.kind).toBe(200);
      expect(first.json).toMatchObject({ kind: c.kind, user: { email: c.email, email_verified: true } });
      expect(first.json.session).not.toBe(token);
      remember(first.json.session);
      expect((await me(first.json.session)).json.user.email).toBe(c.email);
      const second = await exchange(token);
      expect(second.status, c.kind).toBe(410);
      expect(second.json.error).toBe('该链接已使用过，请重新申请');
    }
    for (const token of ['', 'made-up', remember(u.token)]) {
      const r = await exchange(token);
      expect(r.status).toBe(404);
      expect(r.json.error).toBeTruthy();
    }
  });

  it('mails nothing to an unknown address, answering the same', async () => {
    const before = srv.mails().length;
    const unknown = await api(srv.base, 'POST', '/auth/password/forgot', { body: { email: `nobody${Date.now()}@example.com` } });
    expect(unknown.json).toEqual({ ok: true, expires_in: 600 });
    expect(srv.mails().length).toBe(before);
  });
});

describe('sessions and passwords', () => {
  it('setting a password ends the other sessions and needs the current one', async () => {
    const u = await signup(srv.base);
    const login = await api(srv.base, 'POST', '/auth/password/login', { body: { email: u.email, password: u.password } });
    const other = remember(login.json.session);
    const refusals = [
      [{ password: 'newpass99' }, 400, '请输入当前密码'],
      [{ password: 'newpass99', current_password: '' }, 400, '请输入当前密码'],
      [{ password: 'newpass99', current_password: 'wrongpass1' }, 403, '当前密码不正确'],
      [{ password: 'short', current_password: u.password }, 400, expect.stringMatching(/8/)],
    ];
    for (const [body, status, error] of refusals) {
      const r = await setPassword(u.token, body);
      expect([r.status, r.json.error], JSON.stringify(body)).toEqual([status, error]);
    }
    expect((await me(other)).status).toBe(200);
    expect((await setPassword(u.token, { password: 'newpass99', current_password: u.password })).status).toBe(200);
    expect((await me(other)).status).toBe(401);
    expect((await me(u.token)).status).toBe(200);
  });

  it('a reset ends every earlier session and lets its own session choose a password once', async () => {
    const u = await signup(srv.base);
    const token = await mailedLink('/auth/password/forgot', u.email);
    const reset = (await exchange(token)).json.session;
    remember(reset);
    expect((await me(u.token)).status).toBe(401);
    expect((await setPassword(reset, { password: 'reset1234' })).status).toBe(200);
    // The right ends with its use: a further change asks for the password just chosen.
    expect((await setPassword(reset, { password: 'again1234' })).status).toBe(400);
    expect((await api(srv.base, 'POST', '/auth/password/login', { body: { email: u.email, password: u.password } })).status).toBe(401);
    expect((await api(srv.base, 'POST', '/auth/password/login', { body: { email: u.email, password: 'reset1234' } })).status).toBe(200);
  });

  it('an account made by a link sets its first password without a current one', async () => {
    const email = `linkonly${Date.now()}@example.com`;
    const session = remember((await exchange(await mailedLink('/auth/magic-link/request', email))).json.session);
    expect((await setPassword(session, { password: 'first1234' })).status).toBe(200);
    expect((await setPassword(session, { password: 'second1234' })).json.error).toBe('请输入当前密码');
  });
});

describe('account pre-hijack', () => {
  it.each([
    ['magic link', '/auth/magic-link/request'],
    ['reset link', '/auth/password/forgot'],
  ])('the mailbox owner’s first %s shuts out whoever signed up with the address', async (_what, path) => {
    const squatter = await signup(srv.base, 'victim');
    expect((await me(squatter.token)).json.user.email_verified).toBe(false);
    const owner = (await exchange(await mailedLink(path, squatter.email))).json;
    remember(owner.session);
    expect(owner.user).toMatchObject({ id: squatter.user.id, email_verified: true });
    expect((await me(squatter.token)).status).toBe(401);
    const old = await api(srv.base, 'POST', '/auth/password/login', { body: { email: squatter.email, password: squatter.password } });
    expect(old.status).toBe(401);
    // The owner chooses the password; none is left to ask for.
    expect((await setPassword(owner.session, { password: 'owners123' })).status).toBe(200);
    expect((await me(owner.session)).json.user.email_verified).toBe(true);
  });
});

describe('secrets at rest and in logs', () => {
  it('keeps tokens and links out of the log and the mail file private', async () => {
    expect(seenTokens.length).toBeGreaterThan(5);
    const log = srv.log();
    expect(log).toContain('mail to ');
    for (const t of seenTokens) expect(log).not.toContain(t);
    expect(log).not.toContain('session=');
    expect(statSync(srv.mailFile).mode & 0o777).toBe(0o600);
  });
});

describe('CORS', () => {
  it('answers preflights for allowed origins only and marks replies', async () => {
    for (const origin of ['tessary://localhost', srv.base, `http://localhost:${srv.port}`]) {
      const r = await fetch(`${srv.base}/auth/me`, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'content-type,authorization' },
      });
      expect(r.status).toBe(204);
      expect(r.headers.get('access-control-allow-origin')).toBe(origin);
      expect(r.headers.get('access-control-allow-headers')).toMatch(/Authorization/);
    }
    const evil = await fetch(`${srv.base}/auth/me`, { method: 'OPTIONS', headers: { Origin: 'https://evil.example' } });
    expect(evil.status).toBe(403);
    expect(evil.headers.get('access-control-allow-origin')).toBeNull();
    const plain = await api(srv.base, 'GET', '/api/rooms/x/adapters', { headers: { Origin: 'tessary://localhost' } });
    expect(plain.headers.get('access-control-allow-origin')).toBe('tessary://localhost');
  });
});

describe('profiles', () => {
  it('sets and clears the nickname', async () => {
    const u = await signup(srv.base);
    const set = await api(srv.base, 'POST', '/auth/me/profile', { token: u.token, body: { display_name: '  小明  ' } });
    expect(set.json.user.display_name).toBe('小明');
    const long = await api(srv.base, 'POST', '/auth/me/profile', { token: u.token, body: { display_name: '字'.repeat(33) } });
    expect(long.status).toBe(400);
    for (const display_name of [null, '   ']) {
      const cleared = await api(srv.base, 'POST', '/auth/me/profile', { token: u.token, body: { display_name } });
      expect(cleared.json.user.display_name).toBeNull();
    }
  });

  it('keeps handles unique without regard to case and explains unavailability', async () => {
    const a = await signup(srv.base);
    const b = await signup(srv.base);
    const handle = `Han${Date.now() % 1e9}`;
    expect((await api(srv.base, 'GET', `/auth/users/username-available/${handle}`)).json).toEqual({ available: true });
    const set = await api(srv.base, 'POST', '/auth/me/username', { token: a.token, body: { username: handle } });
    expect(set.json.user.username).toBe(handle);
    const taken = await api(srv.base, 'GET', `/auth/users/username-available/${handle.toLowerCase()}`);
    expect(taken.json.available).toBe(false);
    expect(taken.json.reason).toBeTruthy();
    expect((await api(srv.base, 'POST', '/auth/me/username', { token: b.token, body: { username: handle.toUpperCase() } })).status).toBe(409);
    const cases = [
      ['abcde', '用户名长度必须 6-20 字符'],
      ['1abcdef', '必须以字母开头'],
      ["abc'--x", '仅允许字母 / 数字 / 下划线 / 短横线'],
    ];
    for (const [name, reason] of cases) {
      const r = await api(srv.base, 'GET', `/auth/users/username-available/${encodeURIComponent(name)}`);
      expect(r.json).toEqual({ available: false, reason });
      const s = await api(srv.base, 'POST', '/auth/me/username', { token: b.token, body: { username: name } });
      expect(s.json.error).toBe(reason);
    }
    const profile = await api(srv.base, 'GET', `/auth/users/${a.user.id}/profile`);
    expect(profile.json).toEqual({ id: a.user.id, username: handle, display_name: null, avatar_url: null });
    expect(profile.json.email).toBeUndefined();
    expect((await api(srv.base, 'GET', '/auth/users/usr_nobody/profile')).status).toBe(404);
  });

  it('stores a PNG avatar, serves it, and refuses anything else', async () => {
    const u = await signup(srv.base);
    const image = png(64);
    const up = await api(srv.base, 'POST', '/auth/me/avatar', {
      token: u.token,
      body: { data_url: 'data:image/png;base64,' + image.toString('base64') },
    });
    expect(up.status).toBe(200);
    expect(up.json.user.avatar_url).toMatch(new RegExp(`^/avatars/${u.user.id}\\.png\\?v=\\d+$`));
    const served = await fetch(srv.base + up.json.user.avatar_url);
    expect(served.headers.get('content-type')).toBe('image/png');
    expect(Buffer.from(await served.arrayBuffer()).equals(image)).toBe(true);

    const refusals = [
      'data:image/jpeg;base64,' + image.toString('base64'),
      'data:image/png;base64,' + Buffer.from('<svg onload=alert(1)>').toString('base64'),
      'data:image/png;base64,%%%',
      'data:image/png;base64,' + png(800).toString('base64').slice(0, 100),
    ];
    for (const data_url of refusals) {
      const r = await api(srv.base, 'POST', '/auth/me/avatar', { token: u.token, body: { data_url } });
      expect(r.status).toBe(400);
    }
    const noise = execFileSync('convert', ['-size', '450x450', 'xc:', '+noise', 'Random', 'png:-'], {
      maxBuffer: IMAGE_BUFFER,
    });
    expect(noise.length).toBeGreaterThan(512 * 1024);
    const big = await api(srv.base, 'POST', '/auth/me/avatar', { token: u.token, body: { data_url: 'data:image/png;base64,' + noise.toString('base64') } });
    expect([413]).toContain(big.status);

    const del = await api(srv.base, 'DELETE', '/auth/me/avatar', { token: u.token });
    expect(del.json.user.avatar_url).toBeNull();
    expect((await fetch(srv.base + up.json.user.avatar_url)).status).toBe(404);
  });

  it('never serves files outside the avatar folder or the web build', async () => {
    for (const path of ['/avatars/..%2Faccounts.db', '/avatars/usr_x.png%00.db', '/avatars/secret.key', '/avatars/USR_A.png']) {
      expect((await fetch(srv.base + path)).status, path).toBe(404);
    }
    for (const path of ['/app/..%2F..%2F..%2Fetc%2Fpasswd', '/app/%2e%2e/secret.key', '/app/assets/..%5c..%5csecret.key']) {
      // fetch itself folds some dot segments away; either way nothing leaks.
      const r = await fetch(srv.base + path);
      expect([400, 404], path).toContain(r.status);
      expect(await r.text()).not.toMatch(/root:|[A-Za-z0-9_-]{43}$/);
    }
    const spa = await fetch(`${srv.base}/app/some/client/route`);
    expect(spa.status).toBe(200);
    expect(await spa.text()).toMatch(/<!doctype html>/i);
    const root = await fetch(`${srv.base}/`, { redirect: 'manual' });
    expect(root.status).toBe(302);
    expect(root.headers.get('location')).toBe('/app/');
  });
});

describe('web client policy', () => {
  it('lets the pages under /app/ connect only to this server', async () => {
    for (const path of ['/app/', '/app/some/client/route']) {
      const policy = (await fetch(srv.base + path)).headers.get('content-security-policy');
      const connect = policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === 'connect-src');
      // A page address naming another account service or relay reaches nothing.
      expect(connect.slice(1), path).toEqual(["'self'", srv.base, srv.wsBase]);
    }
  });
});

describe('device keys', () => {
  it('upserts, lists with revoked ones, and revokes by percent-encoded key', async () => {
    const u = await signup(srv.base);
    const other = await signup(srv.base);
    const key = Buffer.alloc(32, 0xfb).toString('base64'); // contains + and /
    expect(key).toMatch(/[+/]/);
    const first = await api(srv.base, 'POST', '/auth/me/pubkey', { token: u.token, body: { pubkey_b64: key, device_label: 'laptop' } });
    expect(first.json).toEqual({ id: expect.any(Number), pubkey_b64: key, device_label: 'laptop', created_at: expect.any(Number), revoked_at: null });
    const again = await api(srv.base, 'POST', '/auth/me/pubkey', { token: u.token, body: { pubkey_b64: key } });
    expect(again.json.id).toBe(first.json.id);
    const second = Buffer.alloc(32, 1).toString('base64');
    await api(srv.base, 'POST', '/auth/me/pubkey', { token: u.token, body: { pubkey_b64: second } });
    for (const pubkey_b64 of ['short', Buffer.alloc(31).toString('base64'), 5]) {
      expect((await api(srv.base, 'POST', '/auth/me/pubkey', { token: u.token, body: { pubkey_b64 } })).status).toBe(400);
    }
    expect((await api(srv.base, 'DELETE', `/auth/me/pubkey/${encodeURIComponent(key)}`, { token: other.token })).status).toBe(404);
    const revoke = await api(srv.base, 'DELETE', `/auth/me/pubkey/${encodeURIComponent(key)}`, { token: u.token });
    expect(revoke.json).toEqual({ ok: true });
    const list = await api(srv.base, 'GET', '/auth/me/pubkeys', { token: u.token });
    expect(list.json.pubkeys.map((k) => [k.pubkey_b64, k.revoked_at !== null])).toEqual([
      [key, true],
      [second, false],
    ]);
    expect((await api(srv.base, 'GET', '/auth/me/pubkeys', { token: other.token })).json.pubkeys).toEqual([]);
  });
});
