// Who may enter a room, on every path: live traffic, replay with since=0, posting,
// the agent endpoint, and the invitation and membership endpoints that decide it.
import { readFileSync, existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, b64url, isType, openSocket, signInByLink, signup, sleep, startServer } from './harness.mjs';

const OPERATOR_TOKEN = 'operator-secret-1';
const LOBBY = 'lobby';
let srv;
beforeAll(async () => {
  srv = await startServer({ args: ['--agent-token', OPERATOR_TOKEN, '--open-rooms', `${LOBBY},demo`] });
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

const NOT_MEMBER = 4403;
let counter = 0;
const newRoom = () => `team-${Date.now()}-${counter++}`;
const relayUrl = (room, device, extra = '') =>
  `${srv.wsBase}/ws?room=${encodeURIComponent(room)}&device=${encodeURIComponent(device)}${extra}`;
const proof = (u) => ['tessary.v1', `tessary.bearer.${b64url(u.token)}`];
const dmRoom = (a, b) => `dm-${[a.user.id, b.user.id].sort().join('-')}`;

/** A person: an account (proven) or an anonymous device. */
const person = (who, account) => ({ who, device: account ? account.user.id : who, protocols: account ? proof(account) : ['tessary.v1'] });

/** Connects, posts one line at once, and reports whether the relay let it in. */
async function enter(entrant, room, extra = '') {
  const s = openSocket(relayUrl(room, entrant.device, extra), { protocols: entrant.protocols });
  await s.opened;
  const line = `from ${entrant.who} ${counter++}`;
  s.send(line);
  const outcome = await Promise.race([s.closed, sleep(300).then(() => null)]);
  return { s, line, refused: outcome?.code === NOT_MEMBER, outcome };
}

async function agentEnter(token, room) {
  const agent = openSocket(`${srv.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${token}` } });
  await agent.opened;
  agent.send(JSON.stringify({ type: 'hello', version: 1, device_id: 'box', rooms: [room] }));
  const welcome = JSON.parse(await agent.next(isType('welcome')));
  const joined = welcome.rooms.some((r) => r.room === room);
  const line = `agent line ${counter++}`;
  agent.send(JSON.stringify({ type: 'send', room, text: line }));
  return { agent, joined, line };
}

async function agentToken(account) {
  const r = await api(srv.base, 'POST', '/auth/agent-tokens', { token: account.token, body: { label: 'laptop' } });
  expect(r.status).toBe(200);
  return r.json.token;
}

describe('room admission', () => {
  it('admits exactly the members, on live traffic, replay and posting, for people and agents', async () => {
    const [alice, bob, carol] = [await signup(srv.base, 'alice'), await signup(srv.base, 'bob'), await signup(srv.base, 'carol')];
    const team = newRoom();
    const dm = dmRoom(alice, bob);

    // Watchers: the owner in her room and in the direct room, an anonymous device in the lobby.
    const watchers = {};
    for (const [room, entrant] of [[team, person('alice', alice)], [dm, person('alice', alice)], [LOBBY, person('anon-watch')]]) {
      const w = openSocket(relayUrl(room, entrant.device), { protocols: entrant.protocols });
      await w.opened;
      w.send(`history of ${room}`);
      watchers[room] = Object.assign(w, { device: entrant.device });
    }
    await sleep(100);

    const invite = await api(srv.base, 'POST', '/auth/invites', { token: alice.token, body: { kind: 'room', room_id: team, max_uses: -1 } });
    expect(invite.status).toBe(200);
    const aliceAgent = await agentToken(alice);
    const carolAgent = await agentToken(carol);

    const people = [
      ['owner', team, person('alice', alice), true],
      ['invitee before redeeming', team, person('bob', bob), false],
      ['invitee after redeeming', team, person('bob', bob), true],
      ['signed-in non-member', team, person('carol', carol), false],
      ['anonymous', team, person('anon-x'), false],
      ['anonymous in an open room', LOBBY, person('anon-y'), true],
      ['signed-in in an open room', LOBBY, person('carol', carol), true],
      ['first party of a direct room', dm, person('alice', alice), true],
      ['second party of a direct room', dm, person('bob', bob), true],
      ['third party of a direct room', dm, person('carol', carol), false],
      ['anonymous in a direct room', dm, person('anon-z'), false],
    ];
    const refusedLines = [];
    for (const [label, room, entrant, admitted] of people) {
      if (label === 'invitee after redeeming') {
        expect((await api(srv.base, 'POST', `/api/i/${invite.json.token}/redeem`, { token: bob.token })).status).toBe(200);
      }
      for (const extra of ['', '&since=0']) {
        const { s, line, refused, outcome } = await enter(entrant, room, extra);
        const what = `${label} ${extra || 'live'}`;
        if (admitted) {
          expect(outcome, what).toBeNull();
          await watchers[room].next((f) => f === line);
          // Replay leaves out what the entrant's own device sent.
          if (extra && entrant.device !== watchers[room].device) {
            expect(await s.next((f) => f.startsWith('history')), what).toBe(`history of ${room}`);
          }
          s.close();
        } else {
          expect(refused, what).toBe(true);
          // Nothing at all reached it: no history, no presence.
          expect(s.frames, what).toEqual([]);
          refusedLines.push([room, line]);
        }
      }
    }

    const agents = [
      ['operator agent', team, OPERATOR_TOKEN, true],
      ['agent of the owner', team, aliceAgent, true],
      ['agent of a non-member', team, carolAgent, false],
      ['operator agent in a direct room', dm, OPERATOR_TOKEN, false],
      ['agent of a party of a direct room', dm, aliceAgent, true],
      ['agent of a third party in a direct room', dm, carolAgent, false],
    ];
    for (const [label, room, token, admitted] of agents) {
      const { agent, joined, line } = await agentEnter(token, room);
      expect(joined, label).toBe(admitted);
      if (admitted) {
        await watchers[room].next((f) => f === line);
        const live = `to agents ${counter++}`;
        watchers[room].send(live);
        expect(JSON.parse(await agent.next(isType('frame')))).toMatchObject({ room, text: live, device_id: alice.user.id, proven: true });
      } else {
        expect(JSON.parse(await agent.next(isType('error'))).error).toContain(room);
        refusedLines.push([room, line]);
      }
      agent.close();
    }

    // A refused sender's frames never reached anyone.
    await sleep(200);
    for (const [room, line] of refusedLines) expect(watchers[room].frames, line).not.toContain(line);
    for (const w of Object.values(watchers)) w.close();
  });

  it('refuses invitations from non-members and for direct rooms, and lets owners and members manage theirs', async () => {
    const [owner, member, outsider] = [await signup(srv.base, 'own'), await signup(srv.base, 'mem'), await signup(srv.base, 'out')];
    const room = newRoom();
    const o = openSocket(relayUrl(room, owner.user.id), { protocols: proof(owner) });
    await o.opened;
    await sleep(50);
    const create = (who, body) => api(srv.base, 'POST', '/auth/invites', { token: who.token, body: { kind: 'room', max_uses: -1, ...body } });

    const refused = await create(outsider, { room_id: room });
    expect(refused.status).toBe(403);
    expect(refused.json.error).toBeTruthy();
    expect((await create(owner, { room_id: dmRoom(owner, member) })).status).toBe(403);
    expect((await create(outsider, { room_id: dmRoom(owner, outsider) })).status).toBe(403);

    const link = (await create(owner, { room_id: room })).json.token;
    expect((await api(srv.base, 'POST', `/api/i/${link}/redeem`, { token: member.token })).json).toMatchObject({ kind: 'room', room_id: room, joined: true });
    const memberLink = (await create(member, { room_id: room })).json.token;
    const ownerSecond = (await create(owner, { room_id: room })).json.token;

    // A member revokes only their own links; the owner revokes any link of the room.
    expect((await api(srv.base, 'DELETE', `/auth/invites/${ownerSecond}`, { token: member.token })).status).toBe(404);
    expect((await api(srv.base, 'DELETE', `/auth/invites/${memberLink}`, { token: owner.token })).status).toBe(200);

    const members = await api(srv.base, 'GET', `/api/rooms/${room}/members`, { token: member.token });
    expect(members.json).toMatchObject({ room_id: room, direct: false, role: 'member' });
    expect(members.json.members.map((m) => [m.user_id, m.role])).toEqual([[owner.user.id, 'owner'], [member.user.id, 'member']]);
    expect((await api(srv.base, 'GET', `/api/rooms/${room}/members`, { token: outsider.token })).status).toBe(403);

    // Only the owner removes others; the owner cannot leave.
    expect((await api(srv.base, 'DELETE', `/api/rooms/${room}/members/${owner.user.id}`, { token: member.token })).status).toBe(403);
    expect((await api(srv.base, 'DELETE', `/api/rooms/${room}/members/${owner.user.id}`, { token: owner.token })).status).toBe(400);

    // Removed: an open socket is closed, the next connect refused, and the old link does not
    // bring them back.
    // So is an agent host that entered on their account's token.
    const before = openSocket(relayUrl(room, member.user.id), { protocols: proof(member) });
    await before.opened;
    const memberAgent = await agentEnter(await agentToken(member), room);
    expect(memberAgent.joined).toBe(true);
    expect((await api(srv.base, 'DELETE', `/api/rooms/${room}/members/${member.user.id}`, { token: owner.token })).json).toEqual({ ok: true, room_id: room, user_id: member.user.id });
    expect((await before.closed).code).toBe(NOT_MEMBER);
    expect((await memberAgent.agent.closed).code).toBe(NOT_MEMBER);
    // The agent host leaves too, in either order; the member's own departure must be announced.
    const left = (f) => f.includes('"left"') && JSON.parse(f).device_id === member.user.id;
    expect(JSON.parse(await o.next(left)).device_id).toBe(member.user.id);
    const after = openSocket(relayUrl(room, member.user.id, '&since=0'), { protocols: proof(member) });
    await after.opened;
    expect((await after.closed).code).toBe(NOT_MEMBER);
    expect(after.frames).toEqual([]);
    expect((await api(srv.base, 'POST', `/api/i/${link}/redeem`, { token: member.token })).status).toBe(403);
    expect((await create(member, { room_id: room })).status).toBe(403);

    // A new link lets them in again; then they leave, and their links stop working.
    const again = (await create(owner, { room_id: room })).json.token;
    expect((await api(srv.base, 'POST', `/api/i/${again}/redeem`, { token: member.token })).status).toBe(200);
    const theirs = (await create(member, { room_id: room })).json.token;
    expect((await api(srv.base, 'DELETE', `/api/rooms/${room}/members/${member.user.id}`, { token: member.token })).status).toBe(200);
    expect((await api(srv.base, 'GET', `/api/i/${theirs}/preview`)).json).toEqual({ valid: false, reason: 'revoked' });
    o.close();
  });

  it('issues account agent tokens shown once, stored as digests, listed and revoked', async () => {
    const u = await signup(srv.base, 'tok');
    const other = await signup(srv.base, 'tok2');
    expect((await api(srv.base, 'POST', '/auth/agent-tokens', { body: { label: 'x' } })).status).toBe(401);
    const made = await api(srv.base, 'POST', '/auth/agent-tokens', { token: u.token, body: { label: ' 书房的 Mac ' } });
    expect(made.json).toEqual({ id: expect.stringMatching(/^agt_/), token: expect.stringMatching(/^tat_/), label: '书房的 Mac', created_at: expect.any(Number), last_used_at: null });
    expect((await api(srv.base, 'POST', '/auth/agent-tokens', { token: u.token, body: { label: 'x'.repeat(65) } })).status).toBe(400);

    const { agent } = await agentEnter(made.json.token, 'demo');
    agent.close();
    const listed = await api(srv.base, 'GET', '/auth/agent-tokens', { token: u.token });
    expect(listed.json.tokens).toEqual([{ id: made.json.id, label: '书房的 Mac', created_at: made.json.created_at, last_used_at: expect.any(Number) }]);
    expect((await api(srv.base, 'GET', '/auth/agent-tokens', { token: other.token })).json.tokens).toEqual([]);
    for (const file of ['accounts.db', 'accounts.db-wal']) {
      const path = join(srv.dir, file);
      if (existsSync(path)) expect(readFileSync(path).includes(made.json.token)).toBe(false);
    }

    expect((await api(srv.base, 'DELETE', `/auth/agent-tokens/${made.json.id}`, { token: other.token })).status).toBe(404);
    expect((await api(srv.base, 'DELETE', `/auth/agent-tokens/${made.json.id}`, { token: u.token })).json).toEqual({ ok: true, id: made.json.id });
    const gone = openSocket(`${srv.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${made.json.token}` } });
    await expect(gone.opened).rejects.toMatchObject({ status: 401 });
  });
});

describe('room activity', () => {
  it('answers a room’s number and adapters to its members only, and to anyone in open rooms', async () => {
    const [alice, bob, carol] = [await signup(srv.base, 'alice'), await signup(srv.base, 'bob'), await signup(srv.base, 'carol')];
    const team = newRoom();
    const dm = dmRoom(alice, bob);
    for (const room of [team, dm]) {
      const s = openSocket(relayUrl(room, alice.user.id), { protocols: proof(alice) });
      await s.opened;
      s.send(`said in ${room}`);
      await sleep(100);
      s.close();
    }
    const cases = [
      ['member of a room', team, alice, 200],
      ['non-member', team, carol, 403],
      ['no account', team, null, 403],
      ['party of a direct room', dm, bob, 200],
      ['third party of a direct room', dm, carol, 403],
      ['no account in a direct room', dm, null, 403],
      ['no account in an open room', LOBBY, null, 200],
      ['room that does not exist', newRoom(), alice, 403],
      ['direct room of no accounts', 'dm-x-y', alice, 403],
    ];
    const refusals = new Set();
    for (const [label, room, who, status] of cases) {
      for (const what of ['seq', 'adapters']) {
        const r = await api(srv.base, 'GET', `/api/rooms/${room}/${what}`, { token: who?.token });
        expect(r.status, `${label} ${what}`).toBe(status);
        if (status === 403) refusals.add(r.text);
        if (status === 200 && what === 'seq' && room !== LOBBY) expect(r.json, label).toEqual({ room, seq: 1 });
      }
    }
    // One refusal for every case, so an id cannot be told to exist.
    expect([...refusals]).toEqual([JSON.stringify({ error: '你不是这个 Room 的成员' })]);
  });
});

describe('open rooms', () => {
  it('belong to nobody until the operator names an owner, also after they are closed', async () => {
    // Unique, as suites may share one database.
    const hall = `hall-${Date.now()}`;
    const first = { email: `first${Date.now()}@example.com`, password: 'secret123' };
    const named = { email: `named${Date.now()}@example.com` };
    /** Fresh sessions on this run of the server: the first visitor by password, the named one by link. */
    const signIn = async (server) => {
      const login = await api(server.base, 'POST', '/auth/password/login', { body: first });
      const link = await signInByLink(server, named.email);
      return [{ token: login.json.session, user: login.json.user }, link];
    };
    const canEnter = async (server, who) => {
      const s = openSocket(`${server.wsBase}/ws?room=${hall}&device=${who.user.id}`, { protocols: proof(who) });
      await s.opened;
      const outcome = await Promise.race([s.closed, sleep(300).then(() => null)]);
      s.close();
      return outcome?.code !== NOT_MEMBER;
    };
    const role = async (server, who) => {
      const r = await api(server.base, 'GET', `/api/rooms/${hall}/members`, { token: who.token });
      return r.status === 200 ? r.json.role : r.status;
    };
    const mayInvite = async (server, who) =>
      (await api(server.base, 'POST', '/auth/invites', { token: who.token, body: { kind: 'room', room_id: hall } })).status === 200;

    const runs = [
      ['open', ['--open-rooms', hall], { enters: true, role: 403, invites: false }, { role: 403, invites: false }],
      ['closed again', [], { enters: false, role: 403, invites: false }, { role: 403, invites: false }],
      ['closed, owner named', ['--room-owners', `${hall}=${named.email}`], { enters: false, role: 403, invites: false }, { role: 'owner', invites: true }],
    ];
    let dataDir;
    for (const [label, args, expectFirst, expectNamed] of runs) {
      const server = await startServer({ dataDir, args });
      dataDir = server.dir;
      try {
        if (label === 'open') {
          expect((await api(server.base, 'POST', '/auth/password/signup', { body: first })).status).toBe(200);
        }
        const [visitor, owner] = await signIn(server);
        // The first proven visitor of the open room comes first on purpose: arriving first takes nothing.
        expect({ enters: await canEnter(server, visitor), role: await role(server, visitor), invites: await mayInvite(server, visitor) }, label).toEqual(expectFirst);
        expect({ role: await role(server, owner), invites: await mayInvite(server, owner) }, label).toEqual(expectNamed);
      } finally {
        await server.stop();
      }
    }
    rmSync(dataDir, { recursive: true, force: true });
  });
});
