// Several tessary-server nodes on one NATS JetStream, as one service: people on
// different nodes, replays from any node, a node killed mid-traffic, agent hosts
// serving other nodes, restarts, and the bus itself going away.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as joinPath } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, b64url, freePort, isJson, isType, openSocket, SERVER_BIN, signup, sleep, startServer } from '../integration/harness.mjs';
import { startNats } from './nats.mjs';
import { startPostgres } from './postgres.mjs';

const TOKEN = 'agent-secret-1';
const ROOMS = 'talk,replay,kill,agents,history,gone,faults,outage';
const ENVELOPE = ['tessary.v1', 'tessary.envelope.v1'];

let nats;
const nodes = [];
const dead = [];

async function kill(node) {
  await node.stop('SIGKILL');
  nodes.splice(nodes.indexOf(node), 1);
  dead.push(node);
}

async function startNode(dataDir) {
  const node = await startServer({
    dataDir,
    args: ['--bus', nats.url, '--open-rooms', ROOMS, '--agent-token', TOKEN],
  });
  nodes.push(node);
  return node;
}

beforeAll(async () => {
  nats = await startNats();
});
afterAll(async () => {
  for (const n of nodes) await n.stop();
  for (const n of [...nodes, ...dead]) n.remove();
  await nats.stop();
  nats.remove();
});

const join = async (node, room, device, { since, envelope = true } = {}) => {
  const q = `room=${room}&device=${encodeURIComponent(device)}${since === undefined ? '' : `&since=${since}`}`;
  const s = openSocket(`${node.wsBase}/ws?${q}`, { protocols: envelope ? ENVELOPE : ['tessary.v1'] });
  await s.opened;
  if (envelope) s.hello = JSON.parse(await s.next(isJson('relay-hello')));
  return s;
};
const envelopes = async (socket, count, timeoutMs = 10000) => {
  const out = [];
  for (let i = 0; i < count; i++) out.push(JSON.parse(await socket.next(isJson('relay-envelope'), timeoutMs)));
  return out;
};
const presenceOf = (event, device) => (f) => isJson('presence')(f) && JSON.parse(f).event === event && JSON.parse(f).device_id === device;

describe('nodes on one bus', () => {
  it('people on different nodes talk both ways, with one numbering, and see each other', async () => {
    const [a, b] = [await startNode(), await startNode()];
    const ann = await join(a, 'talk', 'ann');
    const bob = await join(b, 'talk', 'bob');
    // Bob's node asks who is there when it takes the room up; Ann hears of Bob as he joins.
    await bob.next(presenceOf('joined', 'ann'));
    await ann.next(presenceOf('joined', 'bob'));

    ann.send('{"kind":"chat","text":"from a"}');
    const [atB] = await envelopes(bob, 1);
    expect(atB).toMatchObject({ device_id: 'ann', conn_id: ann.hello.conn_id, frame: '{"kind":"chat","text":"from a"}' });
    bob.send('{"kind":"chat","text":"from b"}');
    const [atA] = await envelopes(ann, 1);
    expect(atA).toMatchObject({ device_id: 'bob', conn_id: bob.hello.conn_id });
    expect(atA.seq).toBeGreaterThan(atB.seq);
    // conn ids are the service's, not each node's.
    expect(ann.hello.conn_id).not.toBe(bob.hello.conn_id);
    // A plain (unwrapped) socket gets the frame itself.
    const plain = await join(b, 'talk', 'carol', { envelope: false });
    ann.send('plain text');
    expect(await plain.next((f) => f === 'plain text')).toBe('plain text');
    for (const s of [ann, bob, plain]) s.close();
  });

  it('a reader on another node with since=0 gets what was said, in order, then live', async () => {
    const [a, b] = nodes;
    const writer = await join(a, 'replay', 'writer');
    const watcher = await join(a, 'replay', 'watcher');
    for (let i = 0; i < 30; i++) writer.send(`m${i}`);
    const seen = await envelopes(watcher, 30);
    const reader = await join(b, 'replay', 'reader', { since: 0 });
    expect(reader.hello).toMatchObject({ seq: seen[29].seq, since: 0, first_seq: seen[0].seq });
    const replayed = await envelopes(reader, 30);
    expect(replayed.map((e) => [e.seq, e.frame])).toEqual(seen.map((e) => [e.seq, e.frame]));
    writer.send('live');
    const [live] = await envelopes(reader, 1);
    expect(live.frame).toBe('live');
    expect(live.seq).toBeGreaterThan(seen[29].seq);
    await sleep(200);
    expect(reader.frames.filter(isJson('relay-envelope'))).toEqual([]);
    // From the middle: only what came after.
    const later = await join(b, 'replay', 'later', { since: seen[19].seq });
    expect((await envelopes(later, 11)).map((e) => e.frame)).toEqual([...seen.slice(20).map((e) => e.frame), 'live']);
    for (const s of [writer, watcher, reader, later]) s.close();
  });

  it('after SIGKILL of a node its people reconnect elsewhere with since and miss nothing, twice nothing', async () => {
    const [a, b] = nodes;
    const doomed = await startNode();
    const writer = await join(a, 'kill', 'writer');
    let reader = await join(doomed, 'kill', 'reader');
    const got = [];
    reader.ws.on('message', (d) => {
      const f = d.toString();
      if (isJson('relay-envelope')(f)) got.push(JSON.parse(f));
    });
    const total = 300;
    let sent = 0;
    const sending = (async () => {
      while (sent < total) {
        writer.send(`k${sent++}`);
        if (sent % 10 === 0) await sleep(5);
      }
    })();
    while (got.length < 50) await sleep(5);
    await kill(doomed);
    await sending;
    const last = got.length ? got[got.length - 1].seq : 0;
    reader = await join(b, 'kill', 'reader', { since: last });
    const rest = [];
    while (got.length + rest.length < total) rest.push(...(await envelopes(reader, 1)));
    const all = [...got, ...rest].map((e) => e.frame);
    expect(all).toEqual(Array.from({ length: total }, (_, i) => `k${i}`));
    const seqs = [...got, ...rest].map((e) => e.seq);
    expect(seqs).toEqual([...seqs].sort((x, y) => x - y));
    await sleep(200);
    expect(reader.frames.filter(isJson('relay-envelope'))).toEqual([]);
    writer.close();
    reader.close();
  });

  it('an agent host on one node serves a mention from another, with steering', async () => {
    const [a, b] = nodes;
    const agent = openSocket(`${a.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${TOKEN}` } });
    await agent.opened;
    agent.send(JSON.stringify({ type: 'hello', version: 1, device_id: 'host-a', rooms: ['agents'] }));
    await agent.next(isType('welcome'));
    agent.send(JSON.stringify({ type: 'adapters', adapters: [{ id: 'echo', trust_scope: 'auto' }] }));
    const person = await join(b, 'agents', 'pat');
    // Node b learns the offer with node a's roster.
    for (let i = 0; ; i++) {
      const listed = (await api(b.base, 'GET', '/api/rooms/agents/adapters')).json.adapters;
      if (listed.some((x) => x.id === 'echo')) break;
      if (i > 100) throw new Error('offer never reached the other node');
      await sleep(100);
    }
    person.send('@echo hello');
    const mention = JSON.parse(await agent.next((f) => isType('frame')(f) && JSON.parse(f).text === '@echo hello'));
    expect(mention).toMatchObject({ room: 'agents', device_id: 'pat', agent: false, conn_id: person.hello.conn_id });
    agent.send(JSON.stringify({ type: 'send', room: 'agents', frame: { kind: 'agent-output', text: 'hi pat' } }));
    const [answer] = await envelopes(person, 1);
    expect(answer).toMatchObject({ device_id: 'agent:host-a', frame: JSON.stringify({ kind: 'agent-output', text: 'hi pat' }) });
    // Steering goes the other way as a room frame.
    person.send('{"kind":"agent-input","data":"y\\n"}');
    await agent.next((f) => isType('frame')(f) && JSON.parse(f).text === '{"kind":"agent-input","data":"y\\n"}');
    // The offer is known there, so no "no agent" notice went out.
    await sleep(300);
    expect(person.frames.filter((f) => f.includes('system'))).toEqual([]);
    person.send('@nobody hi');
    const notice = JSON.parse(await person.next(isJson('relay-envelope')));
    expect(JSON.parse(notice.frame)).toMatchObject({ kind: 'system' });
    agent.close();
    person.close();
  });

  it('history survives a restart of every node', async () => {
    const writer = await join(nodes[0], 'history', 'w');
    const check = await join(nodes[0], 'history', 'check');
    for (let i = 0; i < 5; i++) writer.send(`h${i}`);
    const said = await envelopes(check, 5);
    writer.close();
    check.close();
    const dirs = [];
    for (const n of nodes.splice(0)) {
      await n.stop();
      dirs.push(n.dir);
    }
    for (const dir of dirs) await startNode(dir);
    for (const n of nodes) {
      const reader = await join(n, 'history', 'r', { since: 0 });
      expect((await envelopes(reader, 5)).map((e) => [e.seq, e.frame])).toEqual(said.map((e) => [e.seq, e.frame]));
      reader.close();
    }
  });

  it("reports a dead node's members left within 30 s", async () => {
    const [a] = nodes;
    const doomed = await startNode();
    const stay = await join(a, 'gone', 'stay');
    const lost = await join(doomed, 'gone', 'lost');
    await stay.next(presenceOf('joined', 'lost'));
    await kill(doomed);
    const t0 = Date.now();
    await stay.next(presenceOf('left', 'lost'), 30000);
    expect(Date.now() - t0).toBeLessThan(30000);
    stay.close();
    lost.close();
  }, 45000);
});

describe('the bus failing', () => {
  it('unreachable at start: one line naming the URL without its password, non-zero exit', async () => {
    const port = await freePort();
    const child = spawn(SERVER_BIN, ['--listen', '127.0.0.1:0', '--data-dir', mkdtempSync(joinPath(tmpdir(), 'tessary-it-')), '--bus', `nats://ann:s3cret@127.0.0.1:${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const code = await new Promise((r) => child.once('exit', r));
    expect(code).not.toBe(0);
    expect(err).toContain(`nats://ann:***@127.0.0.1:${port}`);
    expect(err).not.toContain('s3cret');
    expect(err.trim().split('\n')).toHaveLength(1);
  });

  it('lost later: degraded health, then back with traffic flowing, nothing acknowledged lost', async () => {
    const [a, b] = nodes;
    const ann = await join(a, 'faults', 'ann');
    const bob = await join(b, 'faults', 'bob');
    const cat = await join(a, 'faults', 'cat');
    ann.send('before');
    const [before] = await envelopes(bob, 1);
    await nats.stop();
    for (let i = 0; ; i++) {
      const r = await api(a.base, 'GET', '/healthz');
      if (r.status === 503) {
        expect(r.json).toMatchObject({ ok: false, status: 'degraded' });
        break;
      }
      if (i > 100) throw new Error('never degraded');
      await sleep(100);
    }
    // Nobody new joins while the bus is away: the node could not tell the room's number.
    const refused = openSocket(`${a.wsBase}/ws?room=outage&device=dave`, { protocols: ENVELOPE });
    expect(await refused.closed).toMatchObject({ code: 1013 });
    // What a member sends meanwhile is not acknowledged in time: its socket ends with 1013
    // rather than looking delivered, so its client sends it again on its next connection
    // (receivers drop the copy by the message's id). The bus client may still hand the held
    // frame over once the bus is back, so it can arrive before 'after'.
    cat.send('while away');
    expect(await cat.closed).toMatchObject({ code: 1013 });
    nats = await startNats({ dir: nats.dir, port: nats.port });
    for (let i = 0; ; i++) {
      if ((await api(a.base, 'GET', '/healthz')).status === 200 && (await api(b.base, 'GET', '/healthz')).status === 200) break;
      if (i > 200) throw new Error('never healthy again');
      await sleep(100);
    }
    ann.send('after');
    const since = await envelopes(bob, 1, 15000);
    if (since[0].frame === 'while away') since.push(...(await envelopes(bob, 1, 15000)));
    const after = since.at(-1);
    expect(after.frame).toBe('after');
    expect(after.seq).toBeGreaterThan(before.seq);
    const reader = await join(b, 'faults', 'late', { since: 0 });
    const frames = since.map((e) => e.frame);
    expect((await envelopes(reader, 1 + frames.length)).map((e) => e.frame)).toEqual(['before', ...frames]);
    const dave = await join(a, 'outage', 'dave');
    const erin = await join(b, 'outage', 'erin');
    await erin.next(presenceOf('joined', 'dave'));
    erin.send('found you');
    expect((await envelopes(dave, 1, 15000))[0].frame).toBe('found you');
    for (const s of [ann, bob, reader, dave, erin]) s.close();
  }, 60000);
});

describe('stopping a node', () => {
  it('SIGTERM ends it in order under traffic and with the bus away', async () => {
    const own = await startNats();
    const node = await startServer({ args: ['--bus', own.url, '--open-rooms', 'busy'] });
    try {
      const ann = await join(node, 'busy', 'ann');
      const bob = await join(node, 'busy', 'bob');
      const sending = setInterval(() => ann.ws.readyState === 1 && ann.send('x'.repeat(512)), 1);
      await envelopes(bob, 20);
      await own.stop();
      // stop() fails the test unless the node exits 0, which it does only when its orderly
      // stop ends within its own limit.
      await node.stop();
      clearInterval(sending);
    } finally {
      await node.stop();
      node.remove();
      own.remove();
    }
  });
});

describe('retention on the bus', () => {
  it('keeps --retain-frames per room, the oldest going first, and says where the backlog starts', async () => {
    const own = await startNats();
    const node = await startServer({ args: ['--bus', own.url, '--open-rooms', 'kept,other', '--retain-frames', '10'] });
    try {
      const writer = await join(node, 'kept', 'w');
      const watcher = await join(node, 'kept', 'watch');
      const elsewhere = await join(node, 'other', 'x');
      elsewhere.send('not counted against kept');
      // In one burst, far more than the room keeps: every frame still reaches those present.
      for (let i = 0; i < 30; i++) writer.send(`r${i}`);
      const seen = await envelopes(watcher, 30);
      const reader = await join(node, 'kept', 'late', { since: 0 });
      expect(reader.hello).toMatchObject({ seq: seen[29].seq, first_seq: seen[20].seq });
      expect((await envelopes(reader, 10)).map((e) => e.frame)).toEqual(seen.slice(20).map((e) => e.frame));
      for (const s of [writer, watcher, elsewhere, reader]) s.close();
    } finally {
      await node.stop();
      node.remove();
      await own.stop();
      own.remove();
    }
  });
});

describe('accounts on one database, rooms on one bus', () => {
  it("removing a member ends that account's sockets on every node", async () => {
    const pg = await startPostgres();
    const url = pg.createDatabase();
    const [a, b] = [
      await startServer({ args: ['--database', url, '--bus', nats.url] }),
      await startServer({ args: ['--database', url, '--bus', nats.url] }),
    ];
    try {
      const owner = await signup(a.base, 'owner');
      const room = `team-${Date.now()}`;
      const invite = await api(a.base, 'POST', '/auth/invites', { token: owner.token, body: { kind: 'room', room_id: room, max_uses: 1 } });
      const member = await signup(b.base, 'member');
      expect((await api(b.base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: member.token })).json.joined).toBe(true);
      const socket = (node, who) =>
        openSocket(`${node.wsBase}/ws?room=${room}&device=${who.user.id}`, { protocols: ['tessary.v1', `tessary.bearer.${b64url(who.token)}`] });
      const theirs = socket(b, member);
      await theirs.opened;
      const ownerSocket = socket(a, owner);
      await ownerSocket.opened;
      await theirs.next(isJson('presence'));
      expect((await api(a.base, 'DELETE', `/api/rooms/${room}/members/${member.user.id}`, { token: owner.token })).status).toBe(200);
      expect((await theirs.closed).code).toBe(4403);
      ownerSocket.close();
    } finally {
      for (const n of [a, b]) {
        await n.stop();
        n.remove();
      }
      pg.stop();
    }
  });

  it('a removal made while the bus was away still ends the socket on the other node', async () => {
    const pg = await startPostgres();
    const url = pg.createDatabase();
    let own = await startNats();
    const a = await startServer({ args: ['--database', url, '--bus', own.url] });
    const b = await startServer({ args: ['--database', url, '--bus', own.url] });
    try {
      const owner = await signup(a.base, 'owner');
      const room = `team-${Date.now()}`;
      const invite = await api(a.base, 'POST', '/auth/invites', { token: owner.token, body: { kind: 'room', room_id: room, max_uses: 1 } });
      const member = await signup(b.base, 'member');
      expect((await api(b.base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: member.token })).json.joined).toBe(true);
      const theirs = openSocket(`${b.wsBase}/ws?room=${room}&device=${member.user.id}`, {
        protocols: [...ENVELOPE, `tessary.bearer.${b64url(member.token)}`],
      });
      // In the room, not only connected: a join the bus cannot serve is refused with 1013.
      await theirs.next(isJson('relay-hello'));
      await own.stop();
      // The removal is in the database; its news to node B dies with node A.
      expect((await api(a.base, 'DELETE', `/api/rooms/${room}/members/${member.user.id}`, { token: owner.token })).json).toMatchObject({ ok: true });
      await a.stop();
      own = await startNats({ dir: own.dir, port: own.port });
      expect((await theirs.closed).code).toBe(4403);
    } finally {
      for (const n of [a, b]) {
        await n.stop();
        n.remove();
      }
      await own.stop();
      own.remove();
      pg.stop();
    }
  }, 60000);
});
