/* global process */
// A throw-away PostgreSQL for the cluster suite: initdb and pg_ctl from the Debian packages,
// data and socket in a temporary directory, listening on a free loopback port. As root, the
// cluster runs as the `postgres` user (PostgreSQL refuses to run as root).
import { execFileSync } from 'node:child_process';
import { chownSync, mkdtempSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { freePort } from '../integration/harness.mjs';

function binDir() {
  const root = '/usr/lib/postgresql';
  if (!existsSync(root)) throw new Error('PostgreSQL is not installed (scripts/bootstrap installs it)');
  const versions = readdirSync(root)
    .filter((v) => existsSync(join(root, v, 'bin', 'initdb')))
    .sort((a, b) => Number(b) - Number(a));
  if (!versions.length) throw new Error(`no initdb under ${root}`);
  return join(root, versions[0], 'bin');
}

const asRoot = process.getuid?.() === 0;

function owner() {
  if (!asRoot) return undefined;
  const uid = Number(execFileSync('id', ['-u', 'postgres']).toString().trim());
  const gid = Number(execFileSync('id', ['-g', 'postgres']).toString().trim());
  return { uid, gid };
}

/**
 * Starts a cluster; `stop()` ends it and removes its files. Tests skip fsync; `durable` keeps it,
 * for figures comparable with SQLite's synced commits.
 */
export async function startPostgres({ durable = false } = {}) {
  const bin = binDir();
  const dir = mkdtempSync(join(tmpdir(), 'tessary-pg-'));
  const who = owner();
  if (who) chownSync(dir, who.uid, who.gid);
  const run = (tool, args, env = {}) => {
    const [cmd, argv] = asRoot ? ['runuser', ['-u', 'postgres', '--', join(bin, tool), ...args]] : [join(bin, tool), args];
    return execFileSync(cmd, argv, { cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  };
  const user = 'tessary';
  const password = randomBytes(12).toString('hex');
  const pwfile = join(dir, 'pw');
  writeFileSync(pwfile, password + '\n', { mode: 0o600 });
  if (who) chownSync(pwfile, who.uid, who.gid);
  const data = join(dir, 'data');
  run('initdb', ['-D', data, '-U', user, '--pwfile', pwfile, '--auth=scram-sha-256', '-E', 'UTF8', '--no-sync']);
  rmSync(pwfile);
  const port = await freePort();
  const options = `-p ${port} -k ${dir} -c listen_addresses=127.0.0.1 -c fsync=${durable ? 'on' : 'off'} -c max_connections=200`;
  const start = () => run('pg_ctl', ['-D', data, '-o', options, '-l', join(dir, 'log'), '-w', 'start']);
  start();
  const env = { PGHOST: '127.0.0.1', PGPORT: String(port), PGUSER: user, PGPASSWORD: password };
  let databases = 0;
  return {
    port,
    user,
    password,
    /** A URL for the database `name` (which need not exist). */
    url: (name, pw = password) => `postgresql://${user}:${pw}@127.0.0.1:${port}/${name}`,
    /** A new empty database; returns its URL. */
    createDatabase() {
      const name = `t${process.pid}_${++databases}`;
      run('createdb', [name], env);
      return this.url(name);
    },
    /** One query's rows, as psql prints them unaligned (`|` between columns). */
    query(url, sql) {
      return run('psql', ['-d', url, '-At', '-c', sql], env).trim().split('\n').filter(Boolean);
    },
    /** Stops the server and keeps its data; start() brings it back on the same port. */
    halt: () => run('pg_ctl', ['-D', data, '-m', 'immediate', 'stop']),
    start,
    stop() {
      try {
        run('pg_ctl', ['-D', data, '-m', 'fast', 'stop']);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}
