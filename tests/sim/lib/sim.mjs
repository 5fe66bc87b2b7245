// The one record of a simulator run: every store, counter and listener lives here and is handed to
// the route handlers; nothing is kept in module state.
import { performance } from 'node:perf_hooks';
import { createClock } from './clock.mjs';
import { createRequestLog } from './request_log.mjs';
import { createScenarioBook } from './scenarios.mjs';
import { createAccounts } from './accounts.mjs';
import { defaultConfig } from './defaults.mjs';

export function createSim() {
  const startedAt = performance.now();
  const sim = {
    startedAt,
    clock: createClock(),
    log: createRequestLog(startedAt),
    scenarios: createScenarioBook(),
    listeners: {}, // role → listener (listeners.mjs)
    held: new Set(), // sockets kept open by hang, stall and hold scripts
    fixtureCache: new Map(), // immutable, so it survives a reset
    nextConnection: 1,
  };
  sim.reset = async () => {
    sim.config = defaultConfig();
    sim.accounts = createAccounts();
    sim.tasks = new Map();
    sim.assets = new Map(); // assetId → blob path
    sim.blobs = new Map(); // path on the file host → { bytes, contentType, status }
    sim.updateFiles = new Map(); // path on the update host → same
    sim.orders = new Map();
    sim.counters = { asset: 0, task: 0, xais: 0, ai521: 0, dbgoc: 0, order: 0, upload: 0 };
    sim.scenarios.clear();
    sim.log.clear();
    sim.clock.reset();
    for (const socket of sim.held) socket.destroy();
    sim.held.clear();
    await Promise.all(Object.values(sim.listeners).map((l) => l.setMode('open')));
  };
  sim.reset();
  return sim;
}

export function origin(sim, role) {
  return sim.listeners[role].origin;
}

export function nextId(sim, counter, prefix) {
  return `${prefix}${++sim.counters[counter]}`;
}
