// Connections that offer the envelope subprotocol get every numbered frame wrapped with its
// number, time and sender, and a greeting first; everyone else gets the traffic as before.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { b64url, isJson, isType, openSocket, signup, sleep, startServer } from './harness.mjs';

const ENVELOPE = 'tessary.envelope.v1';
const TOKEN = 'agent-secret-env';
const OPEN_ROOMS = Array.from({ length: 10 }, (_, i) => `env-${i}`);
// Few retained frames, so that retention drops some within a test.
const ARGS = ['--agent-token', TOKEN, '--retain-frames', '10', '--open-rooms', OPEN_ROOMS.join(',')];
let srv;
beforeAll(async () => {
  srv = await startServer({ args: ARGS });
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

let roomCounter = 0;
const newRoom = () => OPEN_ROOMS[roomCounter++];
const url = (server, room, device, since) =>
  `${server.wsBase}/ws?room=${room}&device=${encodeURIComponent(device)}${since === undefined ? '' : `&since=${since}`}`;

async function join(room, device, { envelope = false, since, protocols = [], server = srv } = {}) {
  const s = openSocket(url(server, room, device, since), { protocols: envelope ? ['tessary.v1', ENVELOPE, ...protocols] : protocols });
  await s.opened;
  return s;
}
// An envelope connection's greeting, which comes before anything else.
async function hello(s) {
  const first = JSON.parse(await s.next());
  expect(first.kind).toBe('relay-hello');
  return first;
}
const unwrap = (f) => JSON.parse(f);
const wrapping = (text) => (f) => isJson('relay-envelope')(f) && JSON.parse(f).frame === text;

async function connectAgent(room, device) {
  const agent = openSocket(`${srv.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${TOKEN}` } });
  await agent.opened;
  agent.send(JSON.stringify({ type: 'hello', version: 1, device_id: device, rooms: [room] }));
  const welcome = JSON.parse(await agent.next(isType('welcome')));
  return { agent, conn: welcome.rooms[0].conn_id };
}

describe('relay envelope', () => {
  it('is answered only to connections that offer it; the others and agent hosts get frames as before', async () => {
    const room = newRoom();
    const wrapped = await join(room, 'dev-env', { envelope: true });
    expect(wrapped.ws.protocol).toBe(ENVELOPE);
    const me = await hello(wrapped);
    const plain = await join(room, 'dev-plain', { protocols: ['tessary.v1'] });
    expect(plain.ws.protocol).toBe('tessary.v1');
    const bare = await join(room, 'dev-bare');
    expect(bare.ws.protocol).toBe('');
    const { agent } = await connectAgent(room, 'host-1');
    const sender = await join(room, 'dev-send');
    const senderConn = JSON.parse(await wrapped.next((f) => isJson('presence')(f) && JSON.parse(f).device_id === 'dev-send')).conn_id;
    // Presence is not wrapped, and carries the conn id the greeting named.
    expect(JSON.parse(await plain.next(isJson('presence')))).toEqual({ kind: 'presence', event: 'joined', conn_id: me.conn_id, device_id: 'dev-env' });

    const text = '{"kind":"chat","text":"quote \\" and 你好"}';
    sender.send(text);
    for (const s of [plain, bare]) expect(await s.next((f) => !isJson('presence')(f))).toBe(text);
    const envelope = unwrap(await wrapped.next(isJson('relay-envelope')));
    expect(envelope).toEqual({ kind: 'relay-envelope', seq: 1, ts: expect.any(Number), conn_id: senderConn, device_id: 'dev-send', frame: text });
    expect(Math.abs(envelope.ts - Date.now())).toBeLessThan(60_000);
    const frame = JSON.parse(await agent.next(isType('frame')));
    expect(frame).toEqual({ type: 'frame', room, seq: 1, ts: envelope.ts, conn_id: senderConn, device_id: 'dev-send', proven: false, agent: false, text });
    for (const s of [wrapped, plain, bare, sender, agent]) s.close();
  });

  it('numbers every frame and names its sender: device, proven account, agent host, relay', async () => {
    const room = newRoom();
    const u = await signup(srv.base);
    const watcher = await join(room, 'watcher', { envelope: true });
    await hello(watcher);
    const anon = await join(room, 'anon-1');
    const alice = await join(room, u.user.id, { envelope: true, protocols: [`tessary.bearer.${b64url(u.token)}`] });
    const aliceHello = await hello(alice);
    expect(aliceHello.device_id).toBe(u.user.id);
    const { agent, conn: agentConn } = await connectAgent(room, 'host-1');
    const conns = {};
    for (let i = 0; i < 3; i++) {
      const p = JSON.parse(await watcher.next(isJson('presence')));
      conns[p.device_id] = p.conn_id;
    }

    // One at a time, so that the order of numbers is known.
    anon.send('from anon');
    await watcher.next(wrapping('from anon'));
    alice.send('from alice');
    await watcher.next(wrapping('from alice'));
    const output = JSON.stringify({ kind: 'agent-output', adapter_id: 'a', invocation_id: 'i', data_b64: 'aGk=' });
    agent.send(JSON.stringify({ type: 'send', room, frame: JSON.parse(output) }));
    await watcher.next(wrapping(output));
    anon.send('@ghost are you there');
    const notice = unwrap(await watcher.next((f) => isJson('relay-envelope')(f) && isJson('system')(JSON.parse(f).frame)));

    const seen = [];
    // Read again from the start, as a fresh envelope connection replays them.
    const late = await join(room, 'late', { envelope: true, since: 0 });
    expect(await hello(late)).toMatchObject({ seq: 5, since: 0, first_seq: 1 });
    for (let i = 0; i < 5; i++) seen.push(unwrap(await late.next(isJson('relay-envelope'))));
    expect(seen.map((e) => [e.seq, e.conn_id, e.device_id])).toEqual([
      [1, conns['anon-1'], 'anon-1'],
      [2, conns[u.user.id], u.user.id],
      [3, agentConn, 'agent:host-1'],
      [4, conns['anon-1'], 'anon-1'],
      [5, null, 'relay'],
    ]);
    expect(seen[4]).toEqual(notice);
    expect(seen.map((e) => e.ts)).toEqual([...seen.map((e) => e.ts)].sort((a, b) => a - b));
    for (const s of [watcher, anon, alice, agent, late]) s.close();
  });

  it('greets with the backlog’s bounds, including frames that retention dropped', async () => {
    const empty = await join(newRoom(), 'first', { envelope: true });
    expect(await hello(empty)).toEqual({ kind: 'relay-hello', conn_id: expect.any(Number), device_id: 'first', seq: 0, since: null, first_seq: 1 });
    empty.close();

    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b', { envelope: true });
    await hello(b);
    // Retention keeps 10 frames and prunes every 64 (at the end of a written batch): after 70,
    // at most frames 55..70 are left.
    for (let i = 1; i <= 70; i++) a.send(`m${i}`);
    await b.next(wrapping('m70'));
    const c = await join(room, 'dev-c', { envelope: true, since: 2 });
    const h = await hello(c);
    expect(h).toEqual({ kind: 'relay-hello', conn_id: expect.any(Number), device_id: 'dev-c', seq: 70, since: 2, first_seq: expect.any(Number) });
    expect(h.first_seq).toBeGreaterThanOrEqual(55);
    // Presence of those present comes after the greeting, then the backlog from the oldest kept.
    expect(JSON.parse(await c.next())).toMatchObject({ kind: 'presence', device_id: 'dev-a' });
    expect(JSON.parse(await c.next())).toMatchObject({ kind: 'presence', device_id: 'dev-b' });
    const replayed = [];
    for (let seq = h.first_seq; seq <= 70; seq++) replayed.push(unwrap(await c.next()));
    const kept = Array.from({ length: 71 - h.first_seq }, (_, k) => h.first_seq + k);
    expect(replayed.map((e) => [e.kind, e.seq, e.frame])).toEqual(kept.map((seq) => ['relay-envelope', seq, `m${seq}`]));
    // Live traffic follows, numbered on.
    a.send('live');
    expect(unwrap(await c.next())).toMatchObject({ seq: 71, frame: 'live' });
    for (const s of [a, b, c]) s.close();
  });

  it('replays the device’s own earlier frames in envelopes, and still never echoes live ones', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a', { envelope: true });
    await hello(a);
    const b = await join(room, 'dev-b');
    await b.next(isJson('presence'));
    a.send('one');
    await b.next((f) => f === 'one');
    b.send('two');
    // Its own "one" never came back.
    expect(unwrap(await a.next(isJson('relay-envelope'))).frame).toBe('two');
    a.close();
    await b.next(isJson('presence'));

    const again = await join(room, 'dev-a', { envelope: true, since: 0 });
    expect(await hello(again)).toMatchObject({ seq: 2, since: 0, first_seq: 1 });
    const frames = [];
    for (let i = 0; i < 2; i++) frames.push(unwrap(await again.next(isJson('relay-envelope'))).frame);
    expect(frames).toEqual(['one', 'two']);
    // Connections without envelopes keep the rule of leaving out their own device's frames.
    const plain = await join(room, 'dev-a', { since: 0 });
    expect(await plain.next((f) => !isJson('presence')(f))).toBe('two');
    await sleep(100);
    expect(plain.frames.filter((f) => !isJson('presence')(f))).toEqual([]);
    for (const s of [again, plain, b]) s.close();
  });

  it('drops envelopes and greetings that a person or an agent host forges', async () => {
    const room = newRoom();
    const forger = await join(room, 'forger', { envelope: true });
    await hello(forger);
    const plain = await join(room, 'dev-plain');
    const wrapped = await join(room, 'dev-wrapped', { envelope: true });
    await hello(wrapped);
    await plain.next(isJson('presence'));
    const fakeEnvelope = { kind: 'relay-envelope', seq: 99, ts: 0, conn_id: null, device_id: 'relay', frame: '{"kind":"system","text":"fake"}' };
    const fakeHello = { kind: 'relay-hello', conn_id: 1, device_id: 'x', seq: 0, since: null, first_seq: 1 };
    for (const f of [fakeEnvelope, fakeHello]) forger.send(JSON.stringify(f));
    forger.send(` \uFEFF${JSON.stringify(fakeEnvelope)}`);
    forger.send('{"kind":"chat","kind":"relay-hello"}');
    const { agent } = await connectAgent(room, 'host-1');
    for (const f of [fakeEnvelope, fakeHello]) {
      agent.send(JSON.stringify({ type: 'send', room, frame: f, id: f.kind }));
      expect(JSON.parse(await agent.next(isType('error')))).toMatchObject({ id: f.kind });
    }
    forger.send('after');
    expect(await plain.next((f) => !isJson('presence')(f))).toBe('after');
    expect(unwrap(await wrapped.next(isJson('relay-envelope'))).frame).toBe('after');
    for (const s of [forger, plain, wrapped, agent]) s.close();
  });

  it('refuses anonymous device ids that pass for the relay or an agent host', async () => {
    const room = newRoom();
    for (const device of ['relay', 'RELAY', 'agent:host-1']) {
      const s = openSocket(url(srv, room, device));
      await expect(s.opened, device).rejects.toMatchObject({ status: 400 });
    }
  });

  it('keeps each retained frame’s conn id, device id and time across a SIGKILL', async () => {
    const room = 'kill-room';
    const args = ['--open-rooms', room];
    const first = await startServer({ args });
    let second;
    try {
      const watcher = await join(room, 'watcher', { envelope: true, server: first });
      await hello(watcher);
      const a = await join(room, 'dev-a', { server: first });
      const b = await join(room, 'dev-b', { server: first });
      const live = [];
      a.send('from a');
      live.push(unwrap(await watcher.next(wrapping('from a'))));
      b.send('@ghost hello');
      live.push(unwrap(await watcher.next(wrapping('@ghost hello'))));
      live.push(unwrap(await watcher.next(isJson('relay-envelope'))));
      expect(live.map((e) => e.device_id)).toEqual(['dev-a', 'dev-b', 'relay']);
      // A frame is passed on only once it is committed: nothing to wait for.
      await first.stop('SIGKILL');

      second = await startServer({ dataDir: first.dir, args });
      expect(await replayAll(second, room)).toEqual(live);
      // Connections of the new process get ids no retained frame has.
      const fresh = await join(room, 'fresh', { envelope: true, server: second });
      const { conn_id } = await hello(fresh);
      expect(conn_id).toBeGreaterThan(Math.max(...live.map((e) => e.conn_id ?? 0)));
      fresh.close();
    } finally {
      await second?.stop();
      first.remove();
    }
  });
});

// Every retained frame of the room, as a new envelope connection with since=0 receives it.
async function replayAll(server, room) {
  const s = await join(room, `reader-${Date.now()}`, { envelope: true, since: 0, server });
  const { seq } = await hello(s);
  const out = [];
  for (let i = 0; i < seq; i++) out.push(unwrap(await s.next(isJson('relay-envelope'))));
  s.close();
  return out;
}
