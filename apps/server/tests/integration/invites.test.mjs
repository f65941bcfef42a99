import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, signup, startServer } from './harness.mjs';

let srv;
beforeAll(async () => {
  srv = await startServer();
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

describe('invitations', () => {
  it('creates, previews, redeems, counts, lists and revokes', async () => {
    const issuer = await signup(srv.base, 'issuer');
    await api(srv.base, 'POST', '/auth/me/profile', { token: issuer.token, body: { display_name: '老王' } });
    const guest = await signup(srv.base, 'guest');
    const late = await signup(srv.base, 'late');

    const created = await api(srv.base, 'POST', '/auth/invites', {
      token: issuer.token,
      body: { kind: 'room', room_id: 'ai-pair', ttl_seconds: 7 * 86400, max_uses: 1, note: ' 给小李 ' },
    });
    expect(created.status).toBe(200);
    const { token } = created.json;
    expect(created.json).toEqual({
      token,
      url: `${srv.base}/app/#/invite/${token}`,
      kind: 'room',
      room_id: 'ai-pair',
      expires_at: expect.any(Number),
      max_uses: 1,
      note: '给小李',
    });

    expect((await api(srv.base, 'GET', `/api/i/${token}/preview`)).json).toEqual({
      valid: true,
      kind: 'room',
      room_id: 'ai-pair',
      room_name: 'ai-pair',
      issuer_name: '老王',
      expires_at: created.json.expires_at,
      remaining_uses: 1,
    });

    expect((await api(srv.base, 'POST', `/api/i/${token}/redeem`)).status).toBe(401);
    const redeemed = await api(srv.base, 'POST', `/api/i/${token}/redeem`, { token: guest.token });
    expect(redeemed.json).toEqual({ kind: 'room', room_id: 'ai-pair', joined: true });
    // The same account again uses no second place.
    expect((await api(srv.base, 'POST', `/api/i/${token}/redeem`, { token: guest.token })).json.joined).toBe(false);
    const full = await api(srv.base, 'POST', `/api/i/${token}/redeem`, { token: late.token });
    expect(full.status).toBe(410);
    expect(full.json.error).toBeTruthy();
    expect((await api(srv.base, 'GET', `/api/i/${token}/preview`)).json).toEqual({ valid: false, reason: 'exhausted' });

    const rows = await api(srv.base, 'GET', `/auth/invites/${token}/redemptions`, { token: issuer.token });
    expect(rows.json.redemptions).toEqual([
      {
        redeemed_by_user: guest.user.id,
        redeemed_email: guest.email,
        redeemed_display_name: null,
        redeemed_at: expect.any(Number),
        ip_hash: expect.stringMatching(/^[0-9a-f]{32}$/),
      },
    ]);
    expect(JSON.stringify(rows.json)).not.toContain('127.0.0.1');
    expect((await api(srv.base, 'GET', `/auth/invites/${token}/redemptions`, { token: guest.token })).status).toBe(404);

    const list = await api(srv.base, 'GET', '/auth/invites', { token: issuer.token });
    expect(list.json.invites).toEqual([
      expect.objectContaining({ token, kind: 'room', room_id: 'ai-pair', used_count: 1, max_uses: 1, revoked: false, note: '给小李', created_at: expect.any(Number) }),
    ]);
    expect((await api(srv.base, 'GET', '/auth/invites', { token: guest.token })).json.invites).toEqual([]);

    expect((await api(srv.base, 'DELETE', `/auth/invites/${token}`, { token: guest.token })).status).toBe(404);
    expect((await api(srv.base, 'DELETE', `/auth/invites/${token}`, { token: issuer.token })).json).toEqual({ ok: true, token });
    expect((await api(srv.base, 'GET', `/api/i/${token}/preview`)).json).toEqual({ valid: false, reason: 'revoked' });
    expect((await api(srv.base, 'GET', '/auth/invites', { token: issuer.token })).json.invites[0].revoked).toBe(true);
  });

  it('handles unlimited use invitations and unknown tokens', async () => {
    const issuer = await signup(srv.base);
    const created = await api(srv.base, 'POST', '/auth/invites', { token: issuer.token, body: { kind: 'use', max_uses: -1 } });
    expect(created.json).toMatchObject({ kind: 'use', room_id: null, max_uses: -1, note: null });
    const preview = await api(srv.base, 'GET', `/api/i/${created.json.token}/preview`);
    expect(preview.json).toMatchObject({ valid: true, kind: 'use', room_id: null, remaining_uses: -1 });
    for (let i = 0; i < 3; i++) {
      const u = await signup(srv.base);
      expect((await api(srv.base, 'POST', `/api/i/${created.json.token}/redeem`, { token: u.token })).json).toEqual({ kind: 'use', room_id: null, joined: true });
    }
    for (const t of ['nope', "x' OR '1'='1", '..%2F..%2Fetc']) {
      expect((await api(srv.base, 'GET', `/api/i/${encodeURIComponent(t)}/preview`)).json).toEqual({ valid: false, reason: 'not_found' });
    }
    expect((await api(srv.base, 'POST', '/api/i/nope/redeem', { token: issuer.token })).status).toBe(404);
  });

  it('refuses malformed creations', async () => {
    const issuer = await signup(srv.base);
    const bad = [
      {},
      { kind: 'party' },
      { kind: 'room' },
      { kind: 'room', room_id: 5 },
      { kind: 'room', room_id: 'r', max_uses: 0 },
      { kind: 'room', room_id: 'r', max_uses: 1.5 },
      { kind: 'room', room_id: 'r', ttl_seconds: '7' },
      { kind: 'room', room_id: 'r', ttl_seconds: 10 },
      { kind: 'room', room_id: 'r', note: 'x'.repeat(201) },
    ];
    for (const body of bad) {
      const r = await api(srv.base, 'POST', '/auth/invites', { token: issuer.token, body });
      expect(r.status, JSON.stringify(body)).toBe(400);
      expect(r.json.error).toBeTruthy();
    }
    expect((await api(srv.base, 'POST', '/auth/invites', { body: { kind: 'use' } })).status).toBe(401);
  });
});
