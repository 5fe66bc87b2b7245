// Plain file hosting: uploads, results and fixtures on the file host; registered files on the update host.
import { bytes, text } from './respond.mjs';
import { FIXTURES } from './media.mjs';

function lookup(store, path) {
  if (store.has(path)) return store.get(path);
  try {
    const decoded = decodeURIComponent(path);
    return store.get(decoded) ?? store.get(encodeURI(decoded)) ?? null;
  } catch {
    return null;
  }
}

function fixture(sim, path) {
  const name = path.startsWith('/fixtures/') ? path.slice('/fixtures/'.length) : null;
  const spec = name && Object.hasOwn(FIXTURES, name) ? FIXTURES[name] : null;
  if (!spec) return null;
  if (!sim.fixtureCache.has(name)) sim.fixtureCache.set(name, { bytes: spec.make(), contentType: spec.contentType });
  return sim.fixtureCache.get(name);
}

const serveFrom = (pickStore, allowFixtures) => (ctx) => {
  const blob = lookup(pickStore(ctx.sim), ctx.path) ?? (allowFixtures ? fixture(ctx.sim, ctx.path) : null);
  if (!blob) return text(404, 'Not Found');
  return bytes(blob.status ?? 200, blob.bytes, blob.contentType);
};

export const fileRoutes = [{ method: ['GET', 'HEAD'], path: /^\/.*$/, id: 'files.get', handler: serveFrom((sim) => sim.blobs, true) }];
export const updateRoutes = [{ method: ['GET', 'HEAD'], path: /^\/.*$/, id: 'update.get', handler: serveFrom((sim) => sim.updateFiles, false) }];
export const anonFileRoutes = [{ method: ['GET', 'HEAD'], path: /^\/f\/.*$/, id: 'anonhost.file', handler: serveFrom((sim) => sim.blobs, false) }];
