/* global Buffer */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, b64url, isJson, openSocket, signup, sleep, startServer } from './harness.mjs';

// These tests are about the relay's traffic, between anonymous devices: every room is one the
// operator opened (admission has its own tests).
const OPEN_ROOMS = Array.from({ length: 20 }, (_, i) => `open-${i}`);
let srv;
beforeAll(async () => {
  srv = await startServer({ args: ['--max-frame-bytes', String(4 * 1024 * 1024), '--open-rooms', OPEN_ROOMS.join(',')] });
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

let roomCounter = 0;
const newRoom = () => OPEN_ROOMS[roomCounter++];
const relay = (room, device, extra = '') =>
  `${srv.wsBase}/ws?room=${encodeURIComponent(room)}&device=${encodeURIComponent(device)}${extra}`;

async function join(room, device, options = {}, extra = '') {
  const s = openSocket(relay(room, device, extra), options);
  await s.opened;
  return s;
}

describe('relay', () => {
  it('delivers to the others, never echoes, drops binary, tells presence', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b');
    // The newcomer learns who is there; the others learn of the newcomer.
    const known = JSON.parse(await b.next(isJson('presence')));
    expect(known).toEqual({ kind: 'presence', event: 'joined', conn_id: expect.any(Number), device_id: 'dev-a' });
    const joined = JSON.parse(await a.next(isJson('presence')));
    expect(joined).toMatchObject({ event: 'joined', device_id: 'dev-b' });
    expect(joined.conn_id).not.toBe(known.conn_id);

    const c = await join(room, 'dev-c');
    await a.next(isJson('presence'));
    await b.next(isJson('presence'));
    await c.next(isJson('presence'));
    await c.next(isJson('presence'));

    a.ws.send(Buffer.from([1, 2, 3]), { binary: true });
    const chat = '  你好 {not json  ';
    a.send(chat);
    const attachment = JSON.stringify({ kind: 'chat-attachment', attachment: { kind: 'image', name: 'x.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AAAA', size: 3 } });
    a.send(attachment);
    for (const peer of [b, c]) {
      expect(await peer.next()).toBe(chat);
      expect(await peer.next()).toBe(attachment);
    }
    await sleep(100);
    expect(a.frames).toEqual([]);

    c.close();
    expect(JSON.parse(await a.next(isJson('presence')))).toMatchObject({ event: 'left', device_id: 'dev-c' });
    a.close();
    b.close();
  });

  it('drops frames that impersonate the relay or an agent', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b');
    await b.next(isJson('presence'));
    for (const kind of ['system', 'presence', 'agent-output', 'approval-request', 'invocation-list']) {
      a.send(JSON.stringify({ kind, text: 'fake', device_id: 'x', invocation_id: 'i' }));
    }
    a.send('after');
    expect(await b.next()).toBe('after');
    a.close();
    b.close();
  });

  it('replays retained traffic after since, leaving out the device’s own frames', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b');
    await b.next(isJson('presence'));
    a.send('one');
    a.send('two');
    // Frames of different connections may be numbered in either order; wait so they are not.
    await b.next((f) => f === 'two');
    b.send('from b');
    await a.next((f) => f === 'from b');
    const seq = (await api(srv.base, 'GET', `/api/rooms/${room}/seq`)).json.seq;
    expect(seq).toBe(3);
    b.close();
    a.close();
    await sleep(50);

    const late = await join(room, 'dev-b', {}, '&since=1');
    expect(await late.next()).toBe('two');
    await sleep(100);
    expect(late.frames).toEqual([]); // its own "from b" is not sent back
    const fresh = await join(room, 'dev-z', {}, '&since=0');
    const chat = (f) => !isJson('presence')(f);
    expect([await fresh.next(chat), await fresh.next(chat), await fresh.next(chat)]).toEqual(['one', 'two', 'from b']);
    const none = await join(room, 'dev-y');
    await sleep(100);
    expect(none.frames.filter((f) => !isJson('presence')(f))).toEqual([]);
    for (const s of [late, fresh, none]) s.close();
  });

  it('requires account device ids to prove themselves with the session subprotocol', async () => {
    const room = newRoom();
    const u = await signup(srv.base);
    const other = await signup(srv.base);
    const refusals = [
      [],
      ['tessary.v1'],
      ['tessary.v1', `tessary.bearer.${b64url('wrong-token')}`],
      ['tessary.v1', `tessary.bearer.${b64url(other.token)}`],
      ['tessary.v1', 'tessary.bearer.***'],
    ];
    for (const protocols of refusals) {
      const s = openSocket(relay(room, u.user.id), { protocols });
      await expect(s.opened).rejects.toMatchObject({ status: 401 });
    }
    const ok = openSocket(relay(room, u.user.id), { protocols: ['tessary.v1', `tessary.bearer.${b64url(u.token)}`] });
    await ok.opened;
    expect(ok.ws.protocol).toBe('tessary.v1');
    const anon = openSocket(relay(room, 'anon-1'), { protocols: ['tessary.v1'] });
    await anon.opened;
    expect(JSON.parse(await anon.next(isJson('presence'))).device_id).toBe(u.user.id);
    ok.close();
    anon.close();
  });

  it('checks the Origin of upgrades and the query', async () => {
    const room = newRoom();
    const evil = openSocket(relay(room, 'd'), { origin: 'https://evil.example' });
    await expect(evil.opened).rejects.toMatchObject({ status: 403 });
    const shell = openSocket(relay(room, 'd'), { origin: 'tessary://localhost' });
    await shell.opened;
    shell.close();
    for (const url of [`${srv.wsBase}/ws?device=d`, `${srv.wsBase}/ws?room=r`, relay(room, 'd', '&since=-1'), relay(room, 'd', '&since=abc'), relay('', 'd')]) {
      const s = openSocket(url);
      await expect(s.opened, url).rejects.toMatchObject({ status: 400 });
    }
  });

  it('closes a connection whose frame is too large, and carries a few MB inline', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b');
    await b.next(isJson('presence'));
    const big = 'x'.repeat(3 * 1024 * 1024);
    a.send(big);
    expect((await b.next()).length).toBe(big.length);
    a.send('y'.repeat(5 * 1024 * 1024));
    // 1009 when the close frame gets through; the server may reset the socket
    // while the oversized frame is still arriving.
    expect([1006, 1009]).toContain((await a.closed).code);
    expect(JSON.parse(await b.next(isJson('presence'))).event).toBe('left');
    b.close();
  });

  it('answers pings, reassembles fragments, echoes close codes and refuses text that is not UTF-8', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b');
    await a.next(isJson('presence'));
    await b.next(isJson('presence'));
    const pong = new Promise((res) => a.ws.once('pong', (data) => res(data.toString())));
    a.ws.ping('are-you-there');
    expect(await pong).toBe('are-you-there');
    a.ws.send('frag-', { fin: false });
    a.ws.send('mented 你好', { fin: true });
    expect(await b.next()).toBe('frag-mented 你好');
    b.ws.close(4001, 'done here');
    expect((await b.closed).code).toBe(4001);
    expect(JSON.parse(await a.next(isJson('presence'))).event).toBe('left');
    a.ws.send(Buffer.from([0x68, 0xc3, 0x28]), { binary: false });
    expect((await a.closed).code).toBe(1007);
  });

  it('disconnects a consumer that stops reading instead of queueing without end', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const slow = await join(room, 'dev-slow');
    await a.next(isJson('presence'));
    slow.ws._socket.pause();
    const chunk = 'z'.repeat(1024 * 1024);
    for (let i = 0; i < 120; i++) a.send(chunk);
    expect(JSON.parse(await a.next(isJson('presence'), 20000))).toMatchObject({ event: 'left', device_id: 'dev-slow' });
    slow.ws.terminate();
    a.close();
  });

  it('sends a notice when a message mentions an adapter nobody offers', async () => {
    const room = newRoom();
    const a = await join(room, 'dev-a');
    const b = await join(room, 'dev-b');
    await b.next(isJson('presence'));
    a.send('@ghost do something');
    expect(await b.next()).toBe('@ghost do something');
    const notice = JSON.parse(await a.next(isJson('system')));
    expect(notice.text).toContain('@ghost');
    expect(JSON.parse(await b.next(isJson('system'))).text).toBe(notice.text);
    // Handles of people are not missing agents; mid-sentence mentions are not invocations.
    const u = await signup(srv.base);
    const handle = `Person${Date.now() % 1e8}`;
    await api(srv.base, 'POST', '/auth/me/username', { token: u.token, body: { username: handle } });
    a.send(`@${handle.toLowerCase()} look`);
    a.send('ask @ghost later');
    a.send('done');
    await b.next((f) => f === 'done');
    await sleep(100);
    expect(a.frames.filter(isJson('system'))).toEqual([]);
    a.close();
    b.close();
  });
});
