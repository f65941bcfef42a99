/* global Buffer, process */
// Mails through an SMTP relay: a small relay written here, on loopback, receives what the server
// sends and can refuse a session or a recipient.
import { createServer } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { api, freePort, sleep, startServer } from './harness.mjs';

const PASSWORD = 'relay-pass-5f0c1e';
const FROM = 'Tessary 团队 <noreply@example.org>';

/**
 * A minimal SMTP relay. `refuseSessions` sessions are turned away at the greeting with a 421;
 * recipients starting with "bounce" get a 550. Received mails and AUTH PLAIN credentials are kept.
 */
function startRelay(port, { refuseSessions = 0 } = {}) {
  const relay = { mails: [], logins: [], sessions: 0 };
  const server = createServer((socket) => {
    relay.sessions++;
    if (refuseSessions > 0) {
      refuseSessions--;
      socket.end('421 4.3.2 busy, try later\r\n');
      return;
    }
    let buffer = '';
    let data = null;
    let awaitingLogin = false;
    let mail = {};
    socket.write('220 relay.test ESMTP\r\n');
    socket.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      for (;;) {
        if (data !== null) {
          const end = buffer.indexOf('\r\n.\r\n');
          if (end < 0) return;
          data += buffer.slice(0, end + 2);
          buffer = buffer.slice(end + 5);
          relay.mails.push({ ...mail, data: data.replace(/^\.\./gm, '.') });
          data = null;
          mail = {};
          socket.write('250 2.0.0 queued\r\n');
          continue;
        }
        const eol = buffer.indexOf('\r\n');
        if (eol < 0) return;
        const line = buffer.slice(0, eol);
        buffer = buffer.slice(eol + 2);
        const verb = line.split(' ')[0].toUpperCase();
        if (awaitingLogin) {
          awaitingLogin = false;
          relay.logins.push(Buffer.from(line, 'base64').toString('utf8'));
          socket.write('235 2.7.0 ok\r\n');
        } else if (verb === 'EHLO') socket.write('250-relay.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n');
        else if (verb === 'HELO') socket.write('250 relay.test\r\n');
        else if (verb === 'AUTH') {
          // The credentials come with the command or, after an empty challenge, on the next line.
          const initial = line.split(' ')[2];
          if (initial === undefined) {
            awaitingLogin = true;
            socket.write('334 \r\n');
          } else {
            relay.logins.push(Buffer.from(initial, 'base64').toString('utf8'));
            socket.write('235 2.7.0 ok\r\n');
          }
        } else if (verb === 'MAIL') {
          mail.from = /<(.*)>/.exec(line)[1];
          socket.write('250 ok\r\n');
        } else if (verb === 'RCPT') {
          mail.to = /<(.*)>/.exec(line)[1];
          socket.write(mail.to.startsWith('bounce') ? '550 5.1.1 no such user\r\n' : '250 ok\r\n');
        } else if (verb === 'DATA') {
          data = '';
          socket.write('354 go ahead\r\n');
        } else if (verb === 'QUIT') socket.end('221 bye\r\n');
        else socket.write('250 ok\r\n');
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) =>
    server.listen(port, '127.0.0.1', () => resolve({ state: relay, close: () => new Promise((r) => server.close(r)) })),
  );
}

async function until(what, check, ms = 20000) {
  for (let waited = 0; waited < ms; waited += 50) {
    const value = check();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Headers (unfolded) and the decoded text and HTML parts of a MIME mail. */
function parseMime(raw) {
  const [head, ...rest] = raw.split('\r\n\r\n');
  const headers = {};
  for (const line of head.replace(/\r\n /g, ' ').split('\r\n')) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 2);
  }
  const body = rest.join('\r\n\r\n');
  const boundary = /boundary="([^"]+)"/.exec(headers['content-type'])[1];
  const parts = {};
  for (const section of body.split(`--${boundary}`).slice(1, -1)) {
    const [partHead, partBody] = section.replace(/^\r\n/, '').split('\r\n\r\n');
    const type = /Content-Type: ([^;\r]+)/.exec(partHead)[1];
    expect(partHead).toContain('Content-Transfer-Encoding: base64');
    parts[type] = Buffer.from(partBody.replace(/\s+/g, ''), 'base64').toString('utf8');
  }
  return { headers, parts };
}

const decodeWords = (value) =>
  [...value.matchAll(/=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=/g)].map((m) => Buffer.from(m[1], 'base64').toString('utf8')).join('');

const relayArgs = (port) => ['--smtp-url', `smtp://127.0.0.1:${port}`, '--smtp-insecure', '--mail-from', FROM];

let cleanups = [];
afterEach(async () => {
  for (const c of cleanups.reverse()) await c();
  cleanups = [];
});

async function serverWithRelay(relayPort, { dataDir, args = [] } = {}) {
  const srv = await startServer({
    dataDir,
    args: [...relayArgs(relayPort), '--smtp-user', 'relay', ...args],
    env: { TESSARY_SMTP_PASSWORD: PASSWORD },
  });
  cleanups.push(() => srv.stop());
  return srv;
}

async function relayOn(port, options) {
  const relay = await startRelay(port, options);
  cleanups.push(() => relay.close());
  return relay;
}

describe('mail through an SMTP relay', () => {
  it('delivers a sign-in link as MIME with a text and an HTML part, signed in to the relay', async () => {
    const port = await freePort();
    const relay = await relayOn(port);
    const srv = await serverWithRelay(port);
    const email = `mime${Date.now()}@example.com`;
    expect((await api(srv.base, 'POST', '/auth/magic-link/request', { body: { email } })).status).toBe(200);

    const mail = await until('the mail at the relay', () => relay.state.mails[0]);
    expect(mail.from).toBe('noreply@example.org');
    expect(mail.to).toBe(email);
    expect(relay.state.logins).toEqual([`\0relay\0${PASSWORD}`]);

    const { headers, parts } = parseMime(mail.data);
    expect(decodeWords(headers.subject)).toBe('登录 Tessary');
    expect(decodeWords(headers.from)).toBe('Tessary 团队');
    expect(headers.from).toMatch(/ <noreply@example\.org>$/);
    expect(headers.to).toBe(`<${email}>`);
    expect(headers['mime-version']).toBe('1.0');
    expect(headers['message-id']).toMatch(/^<[a-z0-9]+@example\.org>$/);
    expect(Date.now() - Date.parse(headers.date)).toBeLessThan(10 * 60 * 1000);
    expect(headers['content-type']).toMatch(/^multipart\/alternative;/);

    // The link the mail file recorded, in both parts; the HTML one is an anchor.
    const { link, app_link: appLink } = srv.mails().find((m) => m.to === email);
    expect(parts['text/plain']).toContain(link);
    expect(parts['text/plain']).toContain(appLink);
    expect(parts['text/html']).toContain(`<a href="${link}">`);
    expect(parts['text/html']).toContain(`<a href="${appLink}">`);
    expect(srv.log()).not.toContain(PASSWORD);
    expect(srv.log()).not.toContain(link.split('session=')[1]);
  });

  it('tries again after the relay turned the first attempt away', async () => {
    const port = await freePort();
    const relay = await relayOn(port, { refuseSessions: 1 });
    const srv = await serverWithRelay(port);
    const email = `retry${Date.now()}@example.com`;
    await api(srv.base, 'POST', '/auth/magic-link/request', { body: { email } });
    const mail = await until('the retried mail', () => relay.state.mails.find((m) => m.to === email));
    expect(relay.state.sessions).toBe(2);
    expect(mail.data).toContain('Message-ID:');
    expect(srv.log().match(/not sent/g)).toHaveLength(1);
  });

  it('keeps queued mail across a restart and sends it once the relay answers', async () => {
    const port = await freePort();
    const srv = await serverWithRelay(port);
    const email = `restart${Date.now()}@example.com`;
    await api(srv.base, 'POST', '/auth/magic-link/request', { body: { email } });
    await until('the failed attempt', () => srv.log().includes('not sent'));
    await srv.stop();

    const relay = await relayOn(port);
    const again = await serverWithRelay(port, { dataDir: srv.dir });
    const mail = await until('the queued mail after the restart', () => relay.state.mails.find((m) => m.to === email));
    expect(parseMime(mail.data).parts['text/plain']).toContain(srv.mails().find((m) => m.to === email).link);
    // Sent once: nothing more arrives while the server keeps running.
    await sleep(3000);
    expect(relay.state.mails.filter((m) => m.to === email)).toHaveLength(1);
    expect(again.log()).not.toContain('given up');
  }, 60000);

  it('gives up at once on a permanent refusal, saying so once', async () => {
    const port = await freePort();
    const relay = await relayOn(port);
    const srv = await serverWithRelay(port);
    const email = `bounce${Date.now()}@example.com`;
    await api(srv.base, 'POST', '/auth/magic-link/request', { body: { email } });
    await until('the refusal in the log', () => srv.log().includes('given up'));
    await sleep(2500);
    expect(relay.state.sessions).toBe(1);
    expect(srv.log().match(/given up/g)).toHaveLength(1);
    expect(srv.log()).toContain('550');
  });

  // Nodes share a queue only through a shared database: the PostgreSQL run of this suite.
  it.runIf(process.env.TESSARY_TEST_DATABASE_URL)('sends each mail once from two nodes on one database', async () => {
    const port = await freePort();
    const relay = await relayOn(port);
    const nodes = [await serverWithRelay(port), await serverWithRelay(port)];
    const emails = Array.from({ length: 12 }, (_, i) => `nodes${Date.now()}-${i}@example.com`);
    await Promise.all(
      emails.map((email, i) => api(nodes[i % 2].base, 'POST', '/auth/magic-link/request', { body: { email } })),
    );
    await until('every mail', () => emails.every((e) => relay.state.mails.some((m) => m.to === e)));
    // Past the workers' idle look (5 s): a mail claimed twice would have arrived by now.
    await sleep(6000);
    for (const email of emails) expect(relay.state.mails.filter((m) => m.to === email)).toHaveLength(1);
  }, 60000);

  it('refuses to start without a readable password file, naming no password', async () => {
    const port = await freePort();
    await expect(
      startServer({ args: [...relayArgs(port), '--smtp-user', 'relay', '--smtp-password-file', '/nonexistent/smtp'] }),
    ).rejects.toThrow(/cannot read the SMTP password file \/nonexistent\/smtp/);
  });
});
