/* global process, Buffer, fetch, setTimeout, clearTimeout */
// Starts the real tessary-server on a free loopback port and talks to it over
// real sockets: fetch for HTTP, `ws` for the relay and the agent endpoint.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
export const SERVER_BIN =
  process.env.TESSARY_SERVER_BIN ?? resolve(here, '../../../../build/apps/server/tessary-server');

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// Set (by the cluster suite's set-up) to run these suites with accounts in PostgreSQL.
const DATABASE_URL = process.env.TESSARY_TEST_DATABASE_URL;

// The server ends itself 5 s after a SIGTERM at the latest; past this it is hung.
const STOP_BOUND_MS = 10000;

/** Starts a server; `dataDir` may be reused to restart on the same data. */
export async function startServer({ dataDir, args = [], env = {} } = {}) {
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), 'tessary-it-'));
  if (DATABASE_URL && !args.includes('--database')) args = ['--database', DATABASE_URL, ...args];
  const port = await freePort();
  const mailFile = join(dir, 'mail.jsonl');
  const child = spawn(
    SERVER_BIN,
    ['--listen', `127.0.0.1:${port}`, '--data-dir', dir, '--mail-file', mailFile, '--threads', '2', ...args],
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } },
  );
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (child.exitCode !== null) throw new Error(`server exited: ${log}`);
    try {
      const r = await fetch(`${base}/healthz`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    // Generous: the ThreadSanitizer build starts several times slower.
    if (i > 800) throw new Error(`server did not start: ${log}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    base,
    port,
    dir,
    mailFile,
    wsBase: `ws://127.0.0.1:${port}`,
    log: () => log,
    mails() {
      if (!existsSync(mailFile)) return [];
      return readFileSync(mailFile, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    lastLink() {
      const m = this.mails();
      return m.length ? m[m.length - 1].link : undefined;
    },
    /**
     * Stops the server. A node that outlives its own stop limit, or ends a SIGTERM with anything
     * but an orderly exit, fails the test with its log instead of hanging the suite.
     */
    async stop(signal = 'SIGTERM') {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const done = new Promise((r) => child.once('exit', (code, sig) => r({ code, sig })));
      child.kill(signal);
      let timer;
      const late = new Promise((r) => (timer = setTimeout(() => r(null), STOP_BOUND_MS)));
      const exit = await Promise.race([done, late]);
      clearTimeout(timer);
      if (!exit) {
        child.kill('SIGKILL');
        await done;
        throw new Error(`server did not stop on ${signal} within ${STOP_BOUND_MS} ms; its log:\n${log}`);
      }
      if (signal === 'SIGTERM' && exit.code !== 0) {
        throw new Error(`server ended a SIGTERM with ${exit.code ?? exit.sig}; its log:\n${log}`);
      }
    },
    remove() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** One JSON call, as the client makes it (Content-Type on every request). */
export async function api(base, method, path, { body, token, headers = {}, raw } = {}) {
  const h = { 'Content-Type': 'application/json', ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  const res = await fetch(base + path, {
    method,
    headers: h,
    body: raw !== undefined ? raw : body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text, headers: res.headers };
}

let counter = 0;
export async function signup(base, prefix = 'user') {
  const email = `${prefix}${Date.now()}${counter++}@example.com`;
  const r = await api(base, 'POST', '/auth/password/signup', { body: { email, password: 'secret123' } });
  if (r.status !== 200) throw new Error(`signup failed: ${r.text}`);
  return { email, password: 'secret123', token: r.json.session, user: r.json.user };
}

/** Signs in through a mailed link (sign-in or reset): the mailbox's owner, proven. */
export async function signInByLink(srv, email, path = '/auth/magic-link/request') {
  const asked = await api(srv.base, 'POST', path, { body: { email } });
  if (asked.status !== 200) throw new Error(`link request failed: ${asked.text}`);
  const link = srv.mails().filter((m) => m.to === email).pop().link;
  const token = new URL(link.replace('#/', '')).searchParams.get('session');
  const r = await api(srv.base, 'POST', '/auth/link/exchange', { body: { token } });
  if (r.status !== 200) throw new Error(`link exchange failed: ${r.text}`);
  return { email, token: r.json.session, user: r.json.user };
}

/** A socket with a queue of received text frames. */
export function openSocket(url, options = {}) {
  const ws = new WebSocket(url, options.protocols ?? [], options);
  const frames = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString('utf8');
    if (text === null) return;
    frames.push(text);
    for (const w of [...waiters]) w();
  });
  const closed = new Promise((res) => ws.on('close', (code, reason) => res({ code, reason: reason.toString() })));
  const opened = new Promise((res, rej) => {
    ws.once('open', () => res(ws));
    ws.once('unexpected-response', (_req, resp) => {
      let body = '';
      resp.on('data', (d) => (body += d));
      resp.on('end', () => rej(Object.assign(new Error(`refused ${resp.statusCode}`), { status: resp.statusCode, body })));
    });
    ws.once('error', rej);
  });
  return {
    ws,
    frames,
    opened,
    closed,
    send: (t) => ws.send(t),
    /** Resolves with the first unread frame that satisfies `pred`, consuming frames up to it. */
    next(pred = () => true, timeoutMs = 5000) {
      return new Promise((res, rej) => {
        const check = () => {
          const i = frames.findIndex(pred);
          if (i >= 0) {
            const [f] = frames.splice(0, i + 1).slice(-1);
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            res(f);
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          rej(new Error(`no matching frame; have ${JSON.stringify(frames).slice(0, 500)}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    close: () => ws.close(),
  };
}

export const isJson = (kind) => (f) => {
  try {
    return JSON.parse(f).kind === kind;
  } catch {
    return false;
  }
};
export const isType = (type) => (f) => {
  try {
    return JSON.parse(f).type === type;
  } catch {
    return false;
  }
};
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const b64url = (s) => Buffer.from(s).toString('base64url');
