// Connections are limited per client address, and a freed place can be taken again.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openSocket, sleep, startServer } from './harness.mjs';

let srv;
beforeAll(async () => {
  srv = await startServer({ args: ['--max-connections-per-address', '4', '--open-rooms', 'limits'] });
});
afterAll(async () => {
  await srv.stop();
  srv.remove();
});

describe('connection limits', () => {
  it('turns away connections past the per-address limit until one closes', async () => {
    const url = (d) => `${srv.wsBase}/ws?room=limits&device=${d}`;
    const attempt = async (device) => {
      const s = openSocket(url(device));
      s.ws.on('error', () => {}); // a refusal is a reset, reported more than once
      return s.opened.then(() => s).catch(() => undefined);
    };
    // The harness's own HTTP connection to this address may still be open: 3 or 4 fit.
    const held = [];
    for (let i = 0; i < 10; i++) {
      const s = await attempt(`d${i}`);
      if (!s) break;
      held.push(s);
    }
    expect(held.length).toBeGreaterThanOrEqual(3);
    expect(held.length).toBeLessThanOrEqual(4);
    expect(await attempt('extra')).toBeUndefined();

    held.pop().close();
    let again;
    for (let i = 0; i < 100 && !again; i++) {
      again = await attempt('again');
      if (!again) await sleep(50);
    }
    expect(again).toBeDefined();
    for (const s of [...held, again]) s.close();
  });
});
