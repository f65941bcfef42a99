// /metrics on its own loopback port: Prometheus text whose counters move with the traffic.
import { afterAll, describe, expect, it } from 'vitest';
import { api, freePort, openSocket, sleep, startServer } from './harness.mjs';

let srv;
afterAll(async () => {
  await srv?.stop();
  srv?.remove();
});

/** The samples of one scrape, by name. */
async function scrape(port) {
  const res = await fetch(`http://127.0.0.1:${port}/metrics`);
  expect(res.status).toBe(200);
  expect(res.headers.get('content-type')).toMatch(/^text\/plain; version=0\.0\.4/);
  const text = await res.text();
  const samples = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const [name, value] = line.split(' ');
    samples[name] = Number(value);
  }
  // Every sample is declared with its type and help.
  for (const name of Object.keys(samples)) {
    expect(text).toMatch(new RegExp(`# TYPE ${name} (counter|gauge)\\n`));
    expect(text).toContain(`# HELP ${name} `);
  }
  return samples;
}

describe('/metrics', () => {
  it('reports connections, mail and memory, and the numbers move', async () => {
    const metricsPort = await freePort();
    // A relay nobody listens on: every attempt fails and is counted.
    const deadRelay = await freePort();
    srv = await startServer({
      args: ['--metrics-listen', String(metricsPort), '--open-rooms', 'metrics-room', '--smtp-url',
        `smtp://127.0.0.1:${deadRelay}`, '--smtp-insecure', '--mail-from', 'noreply@example.org'],
    });
    const before = await scrape(metricsPort);
    expect(before.tessary_store_up).toBe(1);
    expect(before.tessary_process_resident_memory_bytes).toBeGreaterThan(1024 * 1024);
    expect(before.tessary_mail_queue_depth).toBe(0);
    expect(before.tessary_mail_failures_total).toBe(0);

    const sockets = [0, 1, 2].map((i) => openSocket(`${srv.wsBase}/ws?room=metrics-room&device=dev-${i}`));
    await Promise.all(sockets.map((s) => s.opened));
    await api(srv.base, 'POST', '/auth/magic-link/request', { body: { email: `metrics${Date.now()}@example.com` } });
    let after = await scrape(metricsPort);
    for (let i = 0; i < 100 && after.tessary_mail_failures_total === 0; i++) {
      await sleep(50);
      after = await scrape(metricsPort);
    }
    expect(after.tessary_connections_open).toBeGreaterThanOrEqual(before.tessary_connections_open + 3);
    expect(after.tessary_mail_failures_total).toBeGreaterThanOrEqual(1);
    expect(after.tessary_mail_queue_depth).toBe(1);
    for (const s of sockets) s.close();

    const other = await fetch(`http://127.0.0.1:${metricsPort}/`);
    expect(other.status).toBe(404);
    // Not on the service's own port.
    expect((await fetch(`${srv.base}/metrics`)).status).toBe(404);
  });
});
