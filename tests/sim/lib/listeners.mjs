// One loopback listener per remote role. Sockets are accepted by a plain TCP server and handed to the
// HTTP server only while the listener is "open", so a listener can also refuse connections (port closed)
// or accept them and never speak.
import net from 'node:net';
import http from 'node:http';
import { holdSocket } from './respond.mjs';

export async function startListener(sim, { role, host, port, onRequest }) {
  const sockets = new Set();
  const httpServer = http.createServer({ requestTimeout: 0, headersTimeout: 0, keepAliveTimeout: 5000 });
  httpServer.on('request', (req, res) => onRequest(req, res));
  let mode = 'open';
  const tcp = net.createServer((socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
    socket.setNoDelay(true);
    socket.connectionId = sim.nextConnection++;
    if (mode === 'silent') return holdSocket(sim, socket);
    httpServer.emit('connection', socket);
  });
  const listen = (p) =>
    new Promise((resolve, reject) => {
      tcp.once('error', reject);
      tcp.listen({ host, port: p, exclusive: true }, () => {
        tcp.off('error', reject);
        resolve(tcp.address().port);
      });
    });
  const boundPort = await listen(port);
  const listener = {
    role,
    host,
    port: boundPort,
    origin: `http://${host}:${boundPort}`,
    get mode() { return mode; },
    // "open", "silent" (accept and never speak) or "refuse" (the port is closed).
    async setMode(next) {
      if (next === mode) return;
      if (mode === 'refuse') await listen(boundPort);
      if (next === 'refuse') {
        await new Promise((resolve) => { tcp.close(() => resolve()); sockets.forEach((s) => s.destroy()); });
      }
      mode = next;
    },
    close() {
      sockets.forEach((s) => s.destroy());
      return new Promise((resolve) => (tcp.listening ? tcp.close(() => resolve()) : resolve()));
    },
  };
  return listener;
}
