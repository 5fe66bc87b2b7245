#!/usr/bin/env node
// marlix-sim: the local stand-in for every remote party, on loopback only.
import { parseOptions, USAGE } from './lib/options.mjs';
import { createSim } from './lib/sim.mjs';
import { startListener } from './lib/listeners.mjs';
import { makeRequestHandler } from './lib/dispatch.mjs';
import { makeControl } from './lib/control.mjs';
import { makerRoutes } from './lib/maker_routes.mjs';
import { toapisRoutes, imghostRoutes, anonhostRoutes } from './lib/host_routes.mjs';
import { xaisSubmitRoutes, xaisWaitRoutes } from './lib/xais_routes.mjs';
import { ai521Routes, dbgocRoutes } from './lib/async_routes.mjs';
import { fileRoutes, updateRoutes, anonFileRoutes } from './lib/file_routes.mjs';

// The keyed and the anonymous image host are named by their host name in the client's texts, so they get
// addresses of their own inside 127/8; where those cannot be bound they share 127.0.0.1.
const ROLES = [
  { role: 'toapis', host: '127.0.0.1', routes: toapisRoutes },
  { role: 'imghost', host: '127.0.0.2', routes: imghostRoutes },
  { role: 'anonhost', host: '127.0.0.3', routes: [...anonhostRoutes, ...anonFileRoutes] },
  { role: 'xais_submit', host: '127.0.0.1', routes: xaisSubmitRoutes },
  { role: 'xais_wait', host: '127.0.0.1', routes: xaisWaitRoutes },
  { role: 'ai521', host: '127.0.0.1', routes: ai521Routes },
  { role: 'dbgoc', host: '127.0.0.1', routes: dbgocRoutes },
  { role: 'files', host: '127.0.0.1', routes: fileRoutes },
  { role: 'update', host: '127.0.0.1', routes: updateRoutes },
];

async function main() {
  let options;
  try {
    options = parseOptions(process.argv.slice(2), process.env);
  } catch (e) {
    process.stderr.write(`marlix-sim: ${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }

  const sim = createSim();
  const start = (role, host, port, routes, control) =>
    startListener(sim, { role, host, port, onRequest: makeRequestHandler(sim, role, routes, control) });
  try {
    sim.listeners.server = await start('server', '127.0.0.1', options.port, makerRoutes, makeControl(sim));
    const others = await Promise.all(
      ROLES.map(({ role, host, routes }) => start(role, host, 0, routes).catch(() => start(role, '127.0.0.1', 0, routes))),
    );
    others.forEach((l) => (sim.listeners[l.role] = l));
  } catch (e) {
    process.stderr.write(`marlix-sim: cannot listen: ${e.message}\n`);
    process.exit(1);
  }

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    for (const socket of sim.held) socket.destroy();
    await Promise.race([Promise.all(Object.values(sim.listeners).map((l) => l.close())), new Promise((r) => setTimeout(r, 500))]);
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (options.parentPid) {
    setInterval(() => {
      try {
        process.kill(options.parentPid, 0);
      } catch (e) {
        if (e.code === 'ESRCH') stop();
      }
    }, 200);
  }

  process.stdout.write(`marlix-sim listening on http://127.0.0.1:${sim.listeners.server.port}/\n`);
}

main();
