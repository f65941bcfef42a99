/* global process, console, URL */
// Baseline relay on Node's `ws` package with the same contract as tessary-server's
// /ws (room and device from the query, delivery to the room's others, presence),
// measured beside it in the same run. Usage: node baseline.mjs PORT
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2]);
const rooms = new Map();
let nextConn = 1;
const wss = new WebSocketServer({ host: '127.0.0.1', port, path: '/ws', maxPayload: 8 * 1024 * 1024 });

wss.on('connection', (ws, req) => {
  const q = new URL(req.url, 'http://x').searchParams;
  const room = q.get('room');
  const device = q.get('device');
  const me = { ws, conn: nextConn++, device };
  let members = rooms.get(room);
  if (!members) rooms.set(room, (members = new Set()));
  const joined = JSON.stringify({ kind: 'presence', event: 'joined', conn_id: me.conn, device_id: device });
  for (const m of members) {
    ws.send(JSON.stringify({ kind: 'presence', event: 'joined', conn_id: m.conn, device_id: m.device }));
    m.ws.send(joined);
  }
  members.add(me);
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    for (const m of members) if (m !== me) m.ws.send(data, { binary: false });
  });
  ws.on('close', () => {
    members.delete(me);
    const left = JSON.stringify({ kind: 'presence', event: 'left', conn_id: me.conn, device_id: device });
    for (const m of members) m.ws.send(left);
  });
});
wss.on('listening', () => console.log('listening'));
