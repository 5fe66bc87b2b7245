// A new document, and the one way between JSON text and a document: read keeping every number as written, then
// checked by the page's rules so that a problem reads as the user's error before the core is asked.
import type { CanvasDocument, CanvasNode } from '../../../ipc/records';
import { checkCanvasDocument } from './check';
import { makeCanvasId } from './ids';
import { CanvasNumber, parseJsonKeepingNumbers, stringifyJsonKeepingNumbers } from './json';

export const CANVAS_FORMAT_TAG = 'marlix-canvas.v0';

export function createCanvasDocument(title: string): CanvasDocument {
  return {
    v: CANVAS_FORMAT_TAG,
    id: makeCanvasId('canvas'),
    title,
    nodes: [],
    edges: [],
    assets: [],
    variables: [],
    created_at: '',
    updated_at: '',
  };
}

function plainNumber(value: unknown): unknown {
  return value instanceof CanvasNumber ? Number(value.raw) : value;
}

// Positions and sizes are floats to the core whatever their written form; only params keep theirs.
function plainGeometry(value: unknown): unknown {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return value;
  const doc = value as { nodes?: unknown };
  if (!Array.isArray(doc.nodes)) return value;
  for (const node of doc.nodes as Partial<CanvasNode>[]) {
    if (!node || typeof node !== 'object') continue;
    const { position, size } = node as { position?: Record<string, unknown>; size?: Record<string, unknown> | null };
    if (position && typeof position === 'object') {
      position.x = plainNumber(position.x);
      position.y = plainNumber(position.y);
    }
    if (size && typeof size === 'object') {
      size.width = plainNumber(size.width);
      size.height = plainNumber(size.height);
    }
  }
  return value;
}

// The check's answer per document record: a record is never changed in place, so the mode's badge need not check
// again a document that was read (and checked) a moment ago.
const problems = new WeakMap<CanvasDocument, string | null>();

/** The first problem of a document the mode holds, or null; the answer is kept while the record lives. */
export function documentProblem(doc: CanvasDocument): string | null {
  let problem = problems.get(doc);
  if (problem === undefined) {
    problem = checkCanvasDocument(doc);
    problems.set(doc, problem);
  }
  return problem;
}

export type ReadResult = { ok: true; doc: CanvasDocument } | { ok: false; parse: boolean; message: string };

/** Reads a document's text; `parse` tells a text that is no JSON from a document that fails the checks. */
export function readCanvasDocument(text: string): ReadResult {
  let value: unknown;
  try {
    value = plainGeometry(parseJsonKeepingNumbers(text));
  } catch (e) {
    return { ok: false, parse: true, message: e instanceof Error ? e.message : String(e) };
  }
  const problem = checkCanvasDocument(value);
  if (problem) return { ok: false, parse: false, message: problem };
  problems.set(value as CanvasDocument, null);
  return { ok: true, doc: value as CanvasDocument };
}

/** Reads the core's list of a document's stored versions, keeping every number as written. */
export function readCanvasVersions(text: string): CanvasDocument[] {
  const value = parseJsonKeepingNumbers(text);
  if (!Array.isArray(value)) throw new SyntaxError('版本列表不是 JSON 数组');
  return value.map((v) => plainGeometry(v) as CanvasDocument);
}

// A record's text, kept while the record lives: records are never changed in place, so the automatic save of a
// 4,000-node document writes only the nodes and edges an edit made anew.
const recordTexts = new WeakMap<object, string>();

function recordText(record: unknown): string {
  if (!record || typeof record !== 'object') return stringifyJsonKeepingNumbers(record);
  let text = recordTexts.get(record);
  if (text === undefined) {
    text = stringifyJsonKeepingNumbers(record);
    recordTexts.set(record, text);
  }
  return text;
}

/**
 * Writes the texts of the document's records that have none yet, while `more()` allows, and says whether every
 * record has its text. The save then writes only what is left: a large change (a paste of thousands of cards) is
 * written a little at a time between frames instead of in the one task that stores it.
 */
export function prepareCanvasDocumentText(doc: CanvasDocument, more: () => boolean): boolean {
  for (const list of [doc.nodes, doc.edges] as const) {
    if (!Array.isArray(list)) continue;
    for (const record of list as readonly unknown[]) {
      if (!record || typeof record !== 'object' || recordTexts.has(record)) continue;
      if (!more()) return false;
      recordText(record);
    }
  }
  return true;
}

/** The document as compact JSON, keys in their order, every params number as it was read. */
export function writeCanvasDocument(doc: CanvasDocument): string {
  const parts: string[] = [];
  for (const key of Object.keys(doc)) {
    const value = (doc as unknown as Record<string, unknown>)[key];
    if (value === undefined || typeof value === 'function') continue;
    const text =
      (key === 'nodes' || key === 'edges') && Array.isArray(value)
        ? `[${value.map(recordText).join(',')}]`
        : stringifyJsonKeepingNumbers(value);
    parts.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${parts.join(',')}}`;
}
