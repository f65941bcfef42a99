/* global Buffer, fetch */
// What the relay does with senders that are too slow (a message trickled in past its
// deadline) or too fast (more than the relay log can write): the first is dropped, the
// second is no longer read until the log has caught up, and nothing it sent is lost.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openSocket, sleep, startServer } from './harness.mjs';

// The deadline is short here. Back-pressure gets a server with the usual deadline: a sender
// that was paused may take more than a second to send the rest of a large message on a
// loaded machine.
let srv;
let quick;
let usual;
beforeAll(async () => {
  quick = await startServer({ args: ['--frame-deadline-seconds', '1', '--open-rooms', 'slow'] });
  usual = await startServer({ args: ['--open-rooms', 'flood'] });
});
afterAll(async () => {
  for (const s of [quick, usual]) {
    await s.stop();
    s.remove();
  }
});

const url = (room, device) => `${srv.wsBase}/ws?room=${room}&device=${device}`;

// A WebSocket over a plain socket, so that a message can be sent a piece at a time.
async function rawSocket(room, device) {
  const socket = connect(srv.port, '127.0.0.1');
  await new Promise((r) => socket.once('connect', r));
  const ended = new Promise((r) => socket.once('close', r));
  socket.on('error', () => {});
  socket.write(
    `GET /ws?room=${room}&device=${device} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
      'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let head = '';
  await new Promise((r) => {
    const onData = (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      r();
    };
    socket.on('data', onData);
  });
  expect(head).toMatch(/^HTTP\/1\.1 101/);
  let closed = false;
  ended.then(() => (closed = true));
  return { socket, ended, isClosed: () => closed };
}

// A masked text frame with a mask of zeros, as two pieces: header and first half, then the rest.
function textFrameInHalves(text) {
  const payload = Buffer.from(text);
  const head = Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff, 0, 0, 0, 0]);
  const frame = Buffer.concat([head, payload]);
  const cut = head.length + payload.length / 2;
  return [frame.subarray(0, cut), frame.subarray(cut)];
}

describe('message deadline', () => {
  beforeAll(() => (srv = quick));

  it('drops a peer whose started message does not arrive whole in time', async () => {
    const peer = await rawSocket('slow', 'trickler');
    const [first] = textFrameInHalves('x'.repeat(1000));
    peer.socket.write(first);
    // A one-second deadline; the keep-alive tick alone would take 20 s.
    await Promise.race([peer.ended, sleep(15_000)]);
    expect(peer.isClosed()).toBe(true);
    expect(srv.log()).toContain('message not finished in time');
  });

  it('keeps an idle peer, and one whose message is slow but in time', async () => {
    const receiver = openSocket(url('slow', 'receiver'));
    await receiver.opened;
    const peer = await rawSocket('slow', 'patient');
    await sleep(2500); // idle for longer than the deadline: no message has begun
    const text = `in time ${'y'.repeat(500)}`;
    const [first, rest] = textFrameInHalves(text);
    peer.socket.write(first);
    await sleep(300);
    peer.socket.write(rest);
    expect(await receiver.next((f) => f === text)).toBe(text);
    expect(peer.isClosed()).toBe(false);
    peer.socket.destroy();
    receiver.close();
  });
});

describe('back-pressure from the relay log', () => {
  beforeAll(() => (srv = usual));

  // Holds the log's write lock from another process, as a stalled disk would, until released.
  async function lockRelayLog() {
    const cli = spawn('sqlite3', [join(srv.dir, 'relay.db')], { stdio: ['pipe', 'pipe', 'inherit'] });
    cli.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    await new Promise((r) => cli.stdout.once('data', r));
    return async () => {
      const done = new Promise((r) => cli.once('exit', r));
      cli.stdin.end('COMMIT;\n');
      await done;
    };
  }

  it('stops reading a sender while the log is behind, then takes everything it sent', async () => {
    const receiver = openSocket(url('flood', 'receiver'));
    await receiver.opened;
    const sender = openSocket(url('flood', 'sender'));
    await sender.opened;
    const frames = 64;
    const size = 1_000_000; // under the anonymous frame limit; 64 MB in all
    const texts = Array.from({ length: frames }, (_, i) => `${String(i).padStart(4, '0')}${'z'.repeat(size - 4)}`);

    const release = await lockRelayLog();
    // The log's writer gives up on a lock after 5 s; this lets it go well before.
    const lockedAt = Date.now();
    let buffered;
    try {
      for (const text of texts) sender.send(text);
      // The server reads until its queue is past its bound, then stops: the rest stays with the sender.
      for (let last = -1; sender.ws.bufferedAmount !== last && Date.now() - lockedAt < 2500; ) {
        last = sender.ws.bufferedAmount;
        await sleep(200);
      }
      buffered = sender.ws.bufferedAmount;
      // Nothing is passed on before it is written.
      expect(receiver.frames.filter((f) => f.length === size)).toHaveLength(0);
    } finally {
      await release();
    }
    // A queue bound of 16 MiB plus the kernel's socket buffers leave most of the 64 MB unread.
    expect(buffered).toBeGreaterThan(24 * 1024 * 1024);

    for (let i = 0; i < frames; i++) {
      const got = await receiver.next((f) => f.length === size, 60_000);
      expect(got.slice(0, 4)).toBe(String(i).padStart(4, '0'));
    }
    expect(sender.ws.bufferedAmount).toBe(0);
    const seq = await (await fetch(`${srv.base}/api/rooms/flood/seq`)).json();
    expect(seq.seq).toBe(frames);
    expect(srv.log()).not.toContain('relay log write failed');
    sender.close();
    receiver.close();
  }, 120_000);
});
