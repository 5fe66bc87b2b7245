// The video mode's records, fixed tables and the pure rules over them: reading what local storage holds, naming
// materials by alias, rewriting a prompt after a material goes, card titles and labels, and how the server's task
// states and failure texts are read. Nothing here touches React, storage or the network.
import { makeId } from '../../helpers/format';

export const WORKSPACE_KEY = 'marlix.videoWorkspace.v1';
export const SETTINGS_KEY = 'marlix.videoSettings.v1';
export const VIDEO_BACKEND = 'seedance2';

export type VideoCardStatus = 'draft' | 'queued' | 'running' | 'completed' | 'failed' | 'blocked';
export type VideoModeName = 'auto' | 'text2video' | 'image2video' | 'frames2video';

export interface VideoReference {
  assetId: string;
  kind: 'image' | 'audio';
  url: string;
  localPath?: string;
  name: string;
  alias: string;
  createdAt: string;
}

export interface VideoCard {
  id: string;
  name: string;
  prompt: string;
  model: string;
  ratio: string;
  duration: number;
  enableSound: boolean;
  videoMode: string;
  references: VideoReference[];
  status: string;
  serverTaskId: string | null;
  resultUrl?: string;
  errorMessage?: string | null;
  creditsCost: number | null;
  outputTarget: string | null;
  savedVersions: string[];
  lastSavedResultUrl: string | null;
  saveError: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface VideoBatch {
  id: string;
  name: string;
  cards: VideoCard[];
  references: VideoReference[];
  createdAt: string;
  updatedAt: string;
}

export interface VideoSettings {
  concurrency: number;
  requestInterval: number;
  persistMode: boolean;
}

export const MAX_CONCURRENCY = 3;
export const DEFAULT_SETTINGS: VideoSettings = { concurrency: 3, requestInterval: 2, persistMode: false };

export const VIDEO_MODELS: readonly { id: string; label: string; sound: boolean }[] = [
  { id: 'sd2-720p-fast', label: '720p 快速', sound: true },
  { id: 'sd2-720p', label: '720p 高质量', sound: true },
  { id: 'sd2-1080p-fast', label: '1080p 快速', sound: true },
  { id: 'sd2-1080p', label: '1080p 高质量', sound: true },
  { id: 'sd2-1080p-zt', label: '1080p 高清', sound: false },
];
export const DEFAULT_MODEL = 'sd2-720p-fast';
export const VIDEO_MODES: readonly { id: VideoModeName; label: string }[] = [
  { id: 'auto', label: '自动' },
  { id: 'text2video', label: '文生视频' },
  { id: 'image2video', label: '图生视频' },
  { id: 'frames2video', label: '首尾帧' },
];
export const RATIOS = ['16:9', '9:16', '1:1'] as const;
export const DURATIONS = [4, 6, 8, 10, 12, 15] as const;
export const CONCURRENCY_CHOICES = [1, 2, 3] as const;
export const INTERVAL_CHOICES: readonly { value: number; label: string }[] = [
  { value: 0, label: '不限' },
  { value: 1, label: '1s' },
  { value: 2, label: '2s' },
  { value: 3, label: '3s' },
  { value: 5, label: '5s' },
  { value: 10, label: '10s' },
];

export function isVideoModel(model: unknown): model is string {
  return typeof model === 'string' && VIDEO_MODELS.some((m) => m.id === model);
}

/** Every video model takes audio materials but the one without sound. */
export function modelHasSound(model: string): boolean {
  return model !== 'sd2-1080p-zt';
}

// ---- Settings ---------------------------------------------------------------------------------------------------

export function normalizeVideoSettings(raw: unknown): VideoSettings {
  const record = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const c = typeof record.concurrency === 'number' ? Math.round(record.concurrency) : NaN;
  const concurrency = Number.isFinite(c) && c !== 0 ? Math.min(MAX_CONCURRENCY, Math.max(1, c)) : 3;
  const i = record.requestInterval;
  const requestInterval = typeof i === 'number' && Number.isFinite(i) ? Math.max(0, Math.round(i)) : 2;
  return { concurrency, requestInterval, persistMode: !!record.persistMode };
}

export function parseVideoSettings(text: string | null): VideoSettings {
  if (text === null) return { ...DEFAULT_SETTINGS };
  try {
    return normalizeVideoSettings(JSON.parse(text));
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

// ---- Aliases ----------------------------------------------------------------------------------------------------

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

// ---- Normalisers ------------------------------------------------------------------------------------------------

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback;
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function normalizeReference(raw: unknown, now: string): VideoReference | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const ref: VideoReference = {
    assetId: text(r.assetId),
    kind: r.kind === 'audio' ? 'audio' : 'image',
    url: text(r.url),
    name: text(r.name),
    alias: text(r.alias),
    createdAt: text(r.createdAt) || now,
  };
  if (typeof r.localPath === 'string' && r.localPath) ref.localPath = r.localPath;
  return ref;
}

function normalizeReferences(raw: unknown, now: string): VideoReference[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((r) => normalizeReference(r, now)).filter((r): r is VideoReference => r !== null);
}

function normalizeCard(raw: unknown, batchReferences: readonly VideoReference[], now: string): VideoCard | null {
  if (!raw || typeof raw !== 'object') return null;
  const c = raw as Record<string, unknown>;
  let references: VideoReference[];
  if (Array.isArray(c.references)) references = normalizeReferences(c.references, now);
  else if (Array.isArray(c.referenceAssetIds)) {
    const ids = new Set(c.referenceAssetIds.filter((id): id is string => typeof id === 'string'));
    references = batchReferences.filter((ref) => ids.has(ref.assetId)).map((ref) => ({ ...ref }));
  } else references = [];
  const duration = typeof c.duration === 'number' && Number.isFinite(c.duration) ? c.duration : 4;
  const card: VideoCard = {
    id: text(c.id) || makeId('video-card'),
    name: text(c.name),
    prompt: lowerImageAliases(text(c.prompt)),
    model: text(c.model) || DEFAULT_MODEL,
    ratio: text(c.ratio) || '16:9',
    duration,
    enableSound: !!c.enableSound,
    videoMode: text(c.videoMode) || 'auto',
    references: assignReferenceAliases(references),
    status: text(c.status) || 'draft',
    serverTaskId: textOrNull(c.serverTaskId),
    errorMessage: textOrNull(c.errorMessage),
    creditsCost: typeof c.creditsCost === 'number' && Number.isFinite(c.creditsCost) ? c.creditsCost : null,
    outputTarget: textOrNull(c.outputTarget),
    savedVersions: Array.isArray(c.savedVersions)
      ? c.savedVersions.filter((p): p is string => typeof p === 'string')
      : [],
    lastSavedResultUrl: textOrNull(c.lastSavedResultUrl),
    saveError: textOrNull(c.saveError),
    createdAt: text(c.createdAt) || now,
    updatedAt: text(c.updatedAt) || text(c.createdAt) || now,
  };
  if (typeof c.resultUrl === 'string' && c.resultUrl) card.resultUrl = c.resultUrl;
  return card;
}

export function normalizeVideoBatch(raw: unknown, now: string = new Date().toISOString()): VideoBatch | null {
  if (!raw || typeof raw !== 'object') return null;
  const b = raw as Record<string, unknown>;
  const references = assignReferenceAliases(normalizeReferences(b.references, now));
  const cards = Array.isArray(b.cards)
    ? b.cards.map((c) => normalizeCard(c, references, now)).filter((c): c is VideoCard => c !== null)
    : [];
  return {
    id: text(b.id) || makeId('video-batch'),
    name: text(b.name) || '视频批次',
    cards,
    references,
    createdAt: text(b.createdAt) || now,
    updatedAt: text(b.updatedAt) || text(b.createdAt) || now,
  };
}

export function normalizeVideoWorkspace(raw: unknown): VideoBatch[] {
  if (!Array.isArray(raw)) return [];
  const now = new Date().toISOString();
  return raw.map((b) => normalizeVideoBatch(b, now)).filter((b): b is VideoBatch => b !== null);
}

export function parseVideoWorkspace(stored: string | null): VideoBatch[] {
  if (!stored) return [];
  try {
    return normalizeVideoWorkspace(JSON.parse(stored));
  } catch {
    return [];
  }
}

// ---- Labels and titles ------------------------------------------------------------------------------------------

const STATUS_LABELS: Record<string, string> = {
  queued: '已提交',
  running: '生成中',
  completed: '已完成',
  failed: '失败',
  blocked: '缺素材',
};

export function videoStatusLabel(status: string): string {
  return STATUS_LABELS[status] ?? '草稿';
}

export function hasImageReference(card: Pick<VideoCard, 'references'>): boolean {
  return card.references.some((ref) => ref.kind !== 'audio');
}

export function videoModeLabel(card: Pick<VideoCard, 'videoMode' | 'references'>): string {
  if (card.videoMode === 'frames2video') return '首尾帧';
  if (card.videoMode === 'image2video') return '图生视频';
  if (card.videoMode === 'text2video') return '文生视频';
  return hasImageReference(card) ? '图生视频' : '文生视频';
}

/** The file name without its extension; a path ending in a separator names no file. */
export function stemOf(path: string | null | undefined): string {
  const name = (path ?? '').split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export function videoCardTitle(card: Pick<VideoCard, 'name' | 'outputTarget' | 'prompt'>): string {
  const name = card.name.trim();
  if (name) return name;
  if (card.outputTarget) return stemOf(card.outputTarget) || '未命名视频';
  const prompt = card.prompt.trim();
  if (prompt) return prompt.length > 18 ? `${prompt.slice(0, 18)}…` : prompt;
  return '未命名视频';
}

export function isCardRunning(status: string): boolean {
  return status === 'queued' || status === 'running';
}

/** Whether "生成" may take the card: not in flight, not missing material, and with a prompt. */
export function cardQualifies(card: Pick<VideoCard, 'status' | 'prompt'>): boolean {
  return !isCardRunning(card.status) && card.status !== 'blocked' && card.prompt.trim() !== '';
}

// ---- Server task states and failures ----------------------------------------------------------------------------

export function serverVideoStatus(status: unknown): 'completed' | 'failed' | 'queued' | 'running' {
  if (status === 'completed') return 'completed';
  if (status === 'failed' || status === 'refunded') return 'failed';
  if (status === 'queued') return 'queued';
  return 'running';
}

const FATAL_WORDS = [
  '积分不足',
  '余额不足',
  '鉴权',
  '未登录',
  '登录已过期',
  '无权限',
  '违规',
  '敏感',
  '内容审核',
  '参数错误',
  'insufficient',
  'unauthorized',
  'forbidden',
  'invalid',
  'content policy',
];

export function isFatalVideoError(message: string | null | undefined): boolean {
  const lower = (message ?? '').toLowerCase();
  return FATAL_WORDS.some((word) => lower.includes(word));
}

// ---- Alias completion -------------------------------------------------------------------------------------------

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
