// The video mode's records, fixed tables and the pure rules over them: reading what local storage holds, card
// titles and labels, and how the server's task states and failure texts are read (the materials' aliases are in
// `aliases.ts`). Nothing here touches React, storage or the network.
import { makeId } from '../../helpers/format';
import { assignReferenceAliases, lowerImageAliases } from './aliases';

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
