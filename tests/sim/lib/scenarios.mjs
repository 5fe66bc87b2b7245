// Scripted answers per route: a queue consumed in the order the scripts were added, each used `times`
// times (null: until cleared), optionally only for one task id or request path.

const FAULTS = new Set([
  'hang_no_read', 'hang_no_answer', 'stall_body',
  'reset_before', 'reset_after_headers', 'reset_mid_body',
  'truncate', 'chunked_no_end',
]);
const ENDS = new Set(['close', 'reset', 'hold']);
const PRESETS = new Set(['balance_exhausted', 'token_expired']);
const KNOWN_KEYS = new Set([
  'route', 'times', 'task_id', 'path', 'delay_ms', 'status', 'reason', 'headers', 'body', 'text', 'json',
  'base64', 'chunks', 'end', 'fault', 'preset', 'patch', 'omit', 'note',
]);

export function validateScenario(s) {
  if (!s || typeof s !== 'object' || Array.isArray(s)) return 'a scenario is a JSON object';
  const unknown = Object.keys(s).filter((k) => !KNOWN_KEYS.has(k));
  if (unknown.length) return `unknown scenario keys: ${unknown.join(', ')}`;
  if (typeof s.route !== 'string' || !s.route) return '"route" is required';
  if (s.times !== undefined && s.times !== null && !(Number.isInteger(s.times) && s.times > 0)) return '"times" must be a positive integer or null';
  if (s.status !== undefined && !(Number.isInteger(s.status) && s.status >= 100 && s.status <= 999)) return '"status" must be an integer 100-999';
  if (s.fault !== undefined && !FAULTS.has(s.fault)) return `"fault" must be one of ${[...FAULTS].join(', ')}`;
  if (s.end !== undefined && !ENDS.has(s.end)) return '"end" must be close, reset or hold';
  if (s.preset !== undefined && !PRESETS.has(s.preset)) return `"preset" must be one of ${[...PRESETS].join(', ')}`;
  if (s.chunks !== undefined && !Array.isArray(s.chunks)) return '"chunks" must be an array';
  if (s.delay_ms !== undefined && !(s.delay_ms >= 0)) return '"delay_ms" must be a non-negative number';
  const bodies = ['body', 'text', 'json', 'base64', 'chunks', 'preset'].filter((k) => s[k] !== undefined);
  if (bodies.length > 1) return `only one of body, text, json, base64, chunks, preset: got ${bodies.join(', ')}`;
  return null;
}

export function createScenarioBook() {
  let nextId = 1;
  let book = [];
  return {
    add(s) {
      const entry = { id: nextId++, times: 1, ...s, used: 0 };
      book.push(entry);
      return entry.id;
    },
    // routeIds: most specific first; the first script (in insertion order) that fits any of them wins.
    find(routeIds, { taskId = null, path = null } = {}) {
      return (
        book.find(
          (s) =>
            routeIds.includes(s.route) &&
            (s.task_id === undefined || s.task_id === taskId) &&
            (s.path === undefined || (s.path.endsWith('*') ? path?.startsWith(s.path.slice(0, -1)) : s.path === path)),
        ) ?? null
      );
    },
    consume(found) {
      found.used++;
      if (found.times !== null && found.used >= found.times) book = book.filter((s) => s !== found);
      return found;
    },
    list: () => book.map((s) => ({ ...s })),
    remove(id) { book = book.filter((s) => s.id !== id); },
    clear() { book = []; },
  };
}
