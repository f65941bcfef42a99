/* global process, setTimeout */
// A throw-away NATS server with JetStream on a free loopback port, its store in a
// temporary directory, for the nodes of one cluster test to share.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from '../integration/harness.mjs';

const NATS_BIN = process.env.TESSARY_NATS_SERVER ?? 'nats-server';

export async function startNats({ dir, port } = {}) {
  const home = dir ?? mkdtempSync(join(tmpdir(), 'tessary-nats-'));
  const listen = port ?? (await freePort());
  const config = join(home, 'nats.conf');
  // Frames up to the relay's own largest, with the bus's small header.
  writeFileSync(
    config,
    `listen: "127.0.0.1:${listen}"\nmax_payload: 9MB\njetstream { store_dir: "${join(home, 'js')}" }\n`,
  );
  const child = spawn(NATS_BIN, ['-c', config], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const ready = new Promise((res, rej) => {
    child.stderr.on('data', (d) => {
      log += d;
      if (log.includes('Server is ready')) res();
    });
    child.once('exit', (code) => rej(new Error(`nats-server exited ${code}: ${log}`)));
    setTimeout(() => rej(new Error(`nats-server did not start: ${log}`)), 10000);
  });
  await ready;
  return {
    url: `nats://127.0.0.1:${listen}`,
    port: listen,
    dir: home,
    log: () => log,
    async stop(signal = 'SIGTERM') {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill(signal);
      await done;
    },
    remove() {
      rmSync(home, { recursive: true, force: true });
    },
  };
}
