// Ids the page makes for documents, nodes and edges: "{prefix}-{ms in base 36}{four base-36 characters}". Many ids
// made in one millisecond (a paste of 2,000 nodes) share the time part, so a taken id draws new characters
// instead of giving the document a duplicate that every save would refuse.

function randomChars(n: number): string {
  let out = '';
  while (out.length < n) out += Math.random().toString(36).slice(2);
  return out.slice(0, n).padEnd(n, '0');
}

export type TakenIds = ReadonlySet<string> | ((id: string) => boolean);

function isTaken(taken: TakenIds | undefined, id: string): boolean {
  if (!taken) return false;
  return typeof taken === 'function' ? taken(id) : taken.has(id);
}

export function makeCanvasId(prefix: string, taken?: TakenIds, now: number = Date.now()): string {
  const time = now.toString(36);
  for (;;) {
    const id = `${prefix}-${time}${randomChars(4)}`;
    if (!isTaken(taken, id)) return id;
  }
}

/** Random base-36 characters, for the parts of template ids that only need to differ from each other. */
export function canvasRandomChars(n: number): string {
  return randomChars(n);
}
