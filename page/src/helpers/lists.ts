// List updates of the screens' state: each returns a new list and leaves the given one unchanged.
export function keepLast<T>(list: readonly T[], n: number): T[] {
  return list.length > n ? list.slice(list.length - n) : (list as T[]);
}

export function appendKeepLast<T>(list: readonly T[], item: T, n: number): T[] {
  return keepLast([...list, item], n);
}

export function withoutValue<T>(list: readonly T[], value: T): T[] {
  return list.filter((entry) => entry !== value);
}

export function updateById<T extends { id: string }>(
  list: readonly T[],
  ids: readonly string[] | string,
  change: (entry: T) => T,
): T[] {
  const wanted = new Set(typeof ids === 'string' ? [ids] : ids);
  return list.map((entry) => (wanted.has(entry.id) ? change(entry) : entry));
}

export function removeByIds<T extends { id: string }>(list: readonly T[], ids: readonly string[] | string): T[] {
  const gone = new Set(typeof ids === 'string' ? [ids] : ids);
  return list.filter((entry) => !gone.has(entry.id));
}

export function putFirst<T extends { id: string }>(list: readonly T[], entry: T): T[] {
  return [entry, ...list.filter((e) => e.id !== entry.id)];
}
