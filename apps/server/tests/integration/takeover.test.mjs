/* global Buffer */
// An account whose address someone else signed up with: what the mailbox's owner finds when
// the first mailed link proves it, and what a later reset ends.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, b64url, isType, openSocket, signInByLink, signup, startServer } from './harness.mjs';

const OPERATOR_TOKEN = 'operator-secret-takeover';
const NOT_MEMBER = 4403;
let srv;
beforeAll(async () => {
  // One address gets a sign-in and then a reset link at once.
  srv = await startServer({ args: ['--agent-token', OPERATOR_TOKEN, '--mail-cooldown', '0'] });
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

let counter = 0;
const newRoom = (what) => `${what}-${Date.now()}-${counter++}`;
const key = (fill) => Buffer.alloc(32, fill).toString('base64');

/** A proven relay socket of the account in the room, opened. */
async function enterRoom(account, room) {
  const s = openSocket(`${srv.wsBase}/ws?room=${room}&device=${account.user.id}`, {
    protocols: ['tessary.v1', `tessary.bearer.${b64url(account.token)}`],
  });
  await s.opened;
  return s;
}

/** Whether an agent host on the token gets into the room. */
async function agentJoins(token, room) {
  const agent = openSocket(`${srv.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${token}` } });
  await agent.opened;
  agent.send(JSON.stringify({ type: 'hello', version: 1, device_id: 'box', rooms: [room] }));
  const welcome = JSON.parse(await agent.next(isType('welcome')));
  agent.close();
  return welcome.rooms.some((r) => r.room === room);
}

const agentToken = async (account) =>
  (await api(srv.base, 'POST', '/auth/agent-tokens', { token: account.token, body: { label: 'box' } })).json.token;
const keysSeenByAgentHosts = async (userId) =>
  (await api(srv.base, 'GET', `/agent/users/${userId}/pubkeys`, { token: OPERATOR_TOKEN })).json.pubkeys;
const preview = async (invite) => (await api(srv.base, 'GET', `/api/i/${invite}/preview`)).json;
const invite = async (account, body) =>
  (await api(srv.base, 'POST', '/auth/invites', { token: account.token, body: { max_uses: -1, ...body } })).json.token;

describe('taking an account back', () => {
  it.each([
    ['sign-in link', '/auth/magic-link/request'],
    ['reset link', '/auth/password/forgot'],
  ])('the first %s leaves nothing of whoever signed up with the address', async (_what, path) => {
    const eve = await signup(srv.base, 'victim');
    const carol = await signup(srv.base, 'carol');
    const evesRoom = newRoom('eve');
    const carolsRoom = newRoom('carol');

    // Eve makes a room of her own, joins Carol's, and sets up an agent host and a device key.
    const eveAtHome = await enterRoom(eve, evesRoom);
    const carolAtHome = await enterRoom(carol, carolsRoom);
    const toCarols = await invite(carol, { kind: 'room', room_id: carolsRoom });
    expect((await api(srv.base, 'POST', `/api/i/${toCarols}/redeem`, { token: eve.token })).status).toBe(200);
    const eveAtCarols = await enterRoom(eve, carolsRoom);
    const evesToken = await agentToken(eve);
    expect(await agentJoins(evesToken, carolsRoom)).toBe(true);
    await api(srv.base, 'POST', '/auth/me/pubkey', { token: eve.token, body: { pubkey_b64: key(9), device_label: 'eve' } });
    const evesInvites = [await invite(eve, { kind: 'room', room_id: evesRoom }), await invite(eve, { kind: 'use' })];

    const alice = await signInByLink(srv, eve.email, path);
    expect(alice.user.id).toBe(eve.user.id);

    // Eve's agent token opens nothing any more.
    const refused = openSocket(`${srv.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${evesToken}` } });
    await expect(refused.opened).rejects.toMatchObject({ status: 401 });
    expect((await api(srv.base, 'GET', '/auth/agent-tokens', { token: alice.token })).json.tokens).toEqual([]);
    // Her key is revoked where agent hosts check approvals.
    expect(await keysSeenByAgentHosts(alice.user.id)).toEqual([
      expect.objectContaining({ pubkey_b64: key(9), revoked_at: expect.any(Number) }),
    ]);
    // Her links admit nobody.
    for (const token of evesInvites) expect(await preview(token)).toEqual({ valid: false, reason: 'revoked' });
    // The account is in none of her rooms: her sockets there are closed, and Alice starts with none.
    expect((await eveAtCarols.closed).code).toBe(NOT_MEMBER);
    expect((await eveAtHome.closed).code).toBe(NOT_MEMBER);
    const carolsMembers = await api(srv.base, 'GET', `/api/rooms/${carolsRoom}/members`, { token: carol.token });
    expect(carolsMembers.json.members.map((m) => m.user_id)).toEqual([carol.user.id]);
    for (const room of [carolsRoom, evesRoom]) {
      expect((await api(srv.base, 'GET', `/api/rooms/${room}/members`, { token: alice.token })).status, room).toBe(403);
      const again = openSocket(`${srv.wsBase}/ws?room=${room}&device=${alice.user.id}`, {
        protocols: ['tessary.v1', `tessary.bearer.${b64url(alice.token)}`],
      });
      await again.opened;
      expect((await again.closed).code, room).toBe(NOT_MEMBER);
    }
    // What Alice sets up from now on is hers.
    const alicesRoom = newRoom('alice');
    (await enterRoom(alice, alicesRoom)).close();
    expect(await agentJoins(await agentToken(alice), alicesRoom)).toBe(true);
    carolAtHome.close();
  });

  it('a reset ends the agent tokens but leaves device keys and rooms to the owner', async () => {
    const owner = await signInByLink(srv, `owner${Date.now()}@example.com`);
    const room = newRoom('kept');
    (await enterRoom(owner, room)).close();
    const token = await agentToken(owner);
    await api(srv.base, 'POST', '/auth/me/pubkey', { token: owner.token, body: { pubkey_b64: key(3) } });

    const after = await signInByLink(srv, owner.email, '/auth/password/forgot');
    expect((await api(srv.base, 'GET', '/auth/me', { token: owner.token })).status).toBe(401);
    const refused = openSocket(`${srv.wsBase}/agent/connect`, { headers: { Authorization: `Bearer ${token}` } });
    await expect(refused.opened).rejects.toMatchObject({ status: 401 });
    // The client asks which keys to keep; until then they stand.
    expect(await keysSeenByAgentHosts(owner.user.id)).toEqual([expect.objectContaining({ pubkey_b64: key(3), revoked_at: null })]);
    const members = await api(srv.base, 'GET', `/api/rooms/${room}/members`, { token: after.token });
    expect(members.json.role).toBe('owner');
  });
});
