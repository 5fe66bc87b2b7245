// The materials' aliases in a prompt: "@image1", "@audio2" given in list order, the prompt rewritten when a
// material goes or moves, and the completion of an alias being typed. Nothing here touches React.
import type { VideoReference } from './model';

export function referenceKey(ref: Pick<VideoReference, 'assetId' | 'localPath' | 'alias' | 'name'>): string {
  return ref.assetId || ref.localPath || ref.alias || ref.name || '';
}

/** Images and audio clips are each counted by themselves, in list order. */
export function assignReferenceAliases(list: readonly VideoReference[]): VideoReference[] {
  let images = 0;
  let audio = 0;
  return list.map((ref) =>
    ref.kind === 'audio' ? { ...ref, alias: `@audio${++audio}` } : { ...ref, alias: `@image${++images}` },
  );
}

/** "@Image2" as people type it, read as the alias "@image2". */
export function lowerImageAliases(text: string): string {
  return text.replace(/@Image(?=\d)/g, '@image');
}

export interface AliasRename {
  from: string;
  to: string;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * Renames in two steps through private-use markers, so that a rename of @image2 to @image1 and one of @image1 to
 * nothing in the same pass never touch each other's result.
 */
export function rewritePromptAliases(text: string, renames: readonly AliasRename[]): string {
  let out = text;
  renames.forEach((rename, index) => {
    if (!rename.from) return;
    out = out.replace(new RegExp(`${escapeRegExp(rename.from)}(?!\\d)`, 'g'), `\uE000${index}\uE001`);
  });
  out = out.replace(/\uE000(\d+)\uE001/g, (_m, index: string) => renames[Number(index)]?.to ?? '');
  return out.replace(/[ \t]{2,}/g, ' ').replace(/[ \t]+(?=[,.!?，。！？、])/g, '');
}

export function aliasRenames(before: readonly VideoReference[], after: readonly VideoReference[]): AliasRename[] {
  const next = new Map(after.map((ref) => [referenceKey(ref), ref.alias]));
  const renames: AliasRename[] = [];
  for (const ref of before) {
    const alias = next.get(referenceKey(ref));
    if (alias === undefined) renames.push({ from: ref.alias, to: '' });
    else if (alias !== ref.alias) renames.push({ from: ref.alias, to: alias });
  }
  return renames;
}

// ---- Completion -------------------------------------------------------------------------------------------------

export interface CompletionQuery {
  /** Where the typed at sign stands. */
  start: number;
  query: string;
}

/** The "@…" being typed before the caret, when it starts a word and holds no white space. */
export function completionQuery(textValue: string, caret: number): CompletionQuery | null {
  const before = textValue.slice(0, caret);
  const at = before.lastIndexOf('@');
  if (at < 0) return null;
  const lead = before.slice(0, at);
  if (lead !== '' && !/\s$/.test(lead)) return null;
  const query = before.slice(at);
  if (/\s/.test(query)) return null;
  return { start: at, query };
}

/** Matched without the at sign, so that "@dog" finds the material named dog.png as well as "@im" the aliases. */
export function completionEntries(references: readonly VideoReference[], query: string): VideoReference[] {
  const q = query.replace(/^@/, '').toLowerCase();
  return references
    .filter((ref) => ref.alias.toLowerCase().includes(q) || ref.name.toLowerCase().includes(q))
    .slice(0, 8);
}

/** The highlight after an arrow key, moving in a ring. */
export function moveHighlight(current: number, count: number, key: 'ArrowDown' | 'ArrowUp'): number {
  if (count <= 0) return 0;
  return key === 'ArrowDown' ? (current + 1) % count : (current - 1 + count) % count;
}

/**
 * Puts an alias in place of [from, to) with a blank before it unless the text before is empty or ends in white
 * space, and a blank after it unless the text after starts with white space; the caret goes behind that blank.
 */
export function insertAlias(
  textValue: string,
  from: number,
  to: number,
  alias: string,
): { text: string; caret: number } {
  const before = textValue.slice(0, from);
  const after = textValue.slice(to);
  const lead = before !== '' && !/\s$/.test(before) ? ' ' : '';
  const trail = /^\s/.test(after) ? '' : ' ';
  const inserted = `${lead}${alias}${trail}`;
  const caret = before.length + inserted.length + (trail ? 0 : 1);
  return { text: before + inserted + after, caret: Math.min(caret, before.length + inserted.length + after.length) };
}
