/* global Buffer */
// A scripted agent host on /agent/connect, beside people on the relay.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, b64url, isJson, isType, openSocket, signup, sleep, startServer } from './harness.mjs';

const TOKEN = 'agent-secret-1';
let srv;
beforeAll(async () => {
  srv = await startServer({ args: ['--agent-token', TOKEN, '--open-rooms', 'agent-room'] });
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

const agentUrl = () => `${srv.wsBase}/agent/connect`;
const person = (room, device, protocols) =>
  openSocket(`${srv.wsBase}/ws?room=${room}&device=${encodeURIComponent(device)}`, { protocols });

async function connectAgent(rooms, device = 'my-mac') {
  const agent = openSocket(agentUrl(), { headers: { Authorization: `Bearer ${TOKEN}` } });
  await agent.opened;
  agent.send(JSON.stringify({ type: 'hello', version: 1, device_id: device, rooms }));
  const welcome = JSON.parse(await agent.next(isType('welcome')));
  return { agent, welcome };
}

describe('agent endpoint', () => {
  it('refuses a missing or wrong token, and a bad hello', async () => {
    for (const headers of [{}, { Authorization: 'Bearer zvek' }, { Authorization: `Bearer ${TOKEN}x` }]) {
      const s = openSocket(agentUrl(), { headers });
      await expect(s.opened).rejects.toMatchObject({ status: 401 });
    }
    for (const hello of [{ type: 'adapters', adapters: [] }, { type: 'hello', device_id: 'usr_fake', rooms: [] }, { type: 'hello', device_id: 'x', rooms: 'r' }, 'not json']) {
      const s = openSocket(agentUrl(), { headers: { Authorization: `Bearer ${TOKEN}` } });
      await s.opened;
      s.send(typeof hello === 'string' ? hello : JSON.stringify(hello));
      expect(JSON.parse(await s.next(isType('error'))).error).toBeTruthy();
      expect((await s.closed).code).toBe(1008);
    }
  });

  it('joins rooms, announces adapters, and relays traffic both ways with the sender’s identity', async () => {
    // Open, so that an anonymous device can take part beside the account.
    const room = 'agent-room';
    const u = await signup(srv.base);
    const alice = person(room, u.user.id, ['tessary.v1', `tessary.bearer.${b64url(u.token)}`]);
    await alice.opened;

    const { agent, welcome } = await connectAgent([room]);
    expect(welcome).toEqual({ type: 'welcome', version: 1, device_id: 'my-mac', rooms: [{ room, conn_id: expect.any(Number) }] });
    const present = JSON.parse(await agent.next(isType('presence')));
    expect(present).toMatchObject({ room, event: 'joined', device_id: u.user.id, proven: true });
    expect(JSON.parse(await alice.next(isJson('presence')))).toMatchObject({ event: 'joined', device_id: 'my-mac', conn_id: welcome.rooms[0].conn_id });

    agent.send(JSON.stringify({
      type: 'adapters',
      adapters: [
        { id: 'claude', description: 'Claude 终端', trust_scope: 'confirm-each', usages: [{ id: 'review', label: '审阅', template: 'review ', description: '审阅改动' }] },
        { id: 'echo', trust_scope: 'auto', usages: [{ label: 'ping' }] },
      ],
    }));
    await sleep(100);
    expect((await api(srv.base, 'GET', `/api/rooms/${room}/adapters`)).json).toEqual({
      adapters: [
        { id: 'claude', description: 'Claude 终端', trust_scope: 'confirm-each', usages: [{ id: 'review', label: '审阅', template: 'review ', description: '审阅改动' }] },
        { id: 'echo', description: null, trust_scope: 'auto', usages: [{ label: 'ping', template: 'ping ' }] },
      ],
    });
    // A room that is not open answers members only; one that does not exist answers alike.
    expect((await api(srv.base, 'GET', '/api/rooms/elsewhere/adapters')).status).toBe(403);

    alice.send('@claude fix the test');
    const frame = JSON.parse(await agent.next(isType('frame')));
    expect(frame).toEqual({
      type: 'frame', room, seq: expect.any(Number), ts: expect.any(Number),
      conn_id: present.conn_id, device_id: u.user.id, proven: true, agent: false, text: '@claude fix the test',
    });
    const anon = person(room, 'anon-dev');
    await anon.opened;
    anon.send(JSON.stringify({ kind: 'approval-response', invocation_id: 'i1', decision: 'approve' }));
    expect(JSON.parse(await agent.next(isType('frame')))).toMatchObject({ device_id: 'anon-dev', proven: false });
    await alice.next(isJson('approval-response'));

    // Agent frames arrive at people exactly as the client reads them.
    const out = { kind: 'agent-output', adapter_id: 'claude', invocation_id: 'inv_1', data_b64: Buffer.from('hi\r\n').toString('base64') };
    const request = { kind: 'approval-request', invocation_id: 'inv_1', caller_user_id: u.user.id, room_id: room, adapter_id: 'claude', prompt: 'rm -rf build', prompt_sha256: 'a'.repeat(64), expires_at: Date.now() + 60000 };
    for (const f of [out, request, { kind: 'terminal-resize-ack', invocation_id: 'inv_1', cols: 80, rows: 24 }, { kind: 'invocation-list', active: ['inv_1'] }, { kind: 'agent-output-eof', adapter_id: 'claude', invocation_id: 'inv_1', reason: 'done' }]) {
      agent.send(JSON.stringify({ type: 'send', room, frame: f }));
      expect(JSON.parse(await alice.next((x) => !isJson('presence')(x)))).toEqual(f);
    }
    agent.send(JSON.stringify({ type: 'send', room, text: '[claude#inv_2] <EOF>' }));
    expect(await alice.next((x) => !isJson('presence')(x))).toBe('[claude#inv_2] <EOF>');

    // Refusals keep the connection.
    const refusals = [
      { type: 'send', room, frame: { kind: 'presence', event: 'joined' }, id: 'r1' },
      { type: 'send', room: 'not-joined', frame: out, id: 'r2' },
      { type: 'send', room, id: 'r3' },
      { type: 'adapters', adapters: [{ id: 'bad id!', trust_scope: 'auto' }], id: 'r4' },
      { type: 'dance', id: 'r5' },
    ];
    for (const r of refusals) {
      agent.send(JSON.stringify(r));
      expect(JSON.parse(await agent.next(isType('error')))).toMatchObject({ type: 'error', id: r.id, error: expect.any(String) });
    }

    // Mentions of offered adapters get no notice; others do.
    alice.send('@echo ping');
    alice.send('@nobody here');
    expect(JSON.parse(await alice.next(isJson('system'))).text).toContain('@nobody');
    expect(alice.frames.filter(isJson('system'))).toEqual([]);

    agent.close();
    expect(JSON.parse(await alice.next(isJson('presence')))).toMatchObject({ event: 'left', device_id: 'my-mac' });
    await sleep(50);
    expect((await api(srv.base, 'GET', `/api/rooms/${room}/adapters`)).json).toEqual({ adapters: [] });
    alice.close();
    anon.close();
  });

  it('looks up device keys over the socket and over HTTP', async () => {
    const u = await signup(srv.base);
    const key = Buffer.alloc(32, 7).toString('base64');
    await api(srv.base, 'POST', '/auth/me/pubkey', { token: u.token, body: { pubkey_b64: key, device_label: 'mac' } });
    const { agent } = await connectAgent([]);
    agent.send(JSON.stringify({ type: 'pubkeys', id: 'q1', user_id: u.user.id }));
    const answer = JSON.parse(await agent.next(isType('pubkeys')));
    expect(answer).toEqual({ type: 'pubkeys', id: 'q1', user_id: u.user.id, pubkeys: [{ pubkey_b64: key, device_label: 'mac', created_at: expect.any(Number), revoked_at: null }] });
    agent.send(JSON.stringify({ type: 'pubkeys', id: 'q2', user_id: 'usr_nobody' }));
    expect(JSON.parse(await agent.next(isType('pubkeys'))).pubkeys).toEqual([]);
    agent.close();

    const http = await api(srv.base, 'GET', `/agent/users/${u.user.id}/pubkeys`, { token: TOKEN });
    expect(http.json).toEqual({ user_id: u.user.id, pubkeys: answer.pubkeys });
    expect((await api(srv.base, 'GET', `/agent/users/${u.user.id}/pubkeys`, { token: u.token })).status).toBe(401);
  });
});
