// Asset cards of a task imported from a task file: the card record, its status words, the model rules, how the
// cards follow the files on disk, how edits and late refreshes merge without wiping a finished result, and the
// grid's view of them.
import type { AssetTask, AssetTaskReference, ImageVersion } from '../../ipc';
import { baseName, makeId } from '../../helpers/format';
import { buildModelId, normalizeBackend, resolveRatio } from '../../tables/backends';
import type { BatchItemView, ItemMap } from './items';
import type { BatchTask } from './tasks';

export type AssetStatus = 'ready' | 'blocked' | 'generating' | 'completed' | 'failed';

export interface AssetItem {
  id: string;
  asset: string;
  assetType: string;
  model: string;
  quality: string;
  aspectRatio: string;
  references: string[];
  unsupportedReferences: { slot?: string; kind?: string }[];
  prompt: string;
  source: string;
  output: string;
  status: AssetStatus;
  progressText?: string;
  errorMessage?: string;
  outputPath?: string;
  creditsCost: number | null;
  cloudTaskId: string | null;
  serverResultUrl: string | null;
  versions: ImageVersion[];
  activeVersion?: number | null;
  createdAt: string;
  updatedAt: string;
}

const TYPE_LABELS: Record<string, string> = { character: '角色', scene: '场景', prop: '道具' };

export function assetTypeLabel(type: string | null | undefined): string {
  if (!type) return '资产';
  return TYPE_LABELS[type] ?? type;
}

export function assetStatusText(card: AssetItem): string {
  switch (card.status) {
    case 'ready':
      return '待生成';
    case 'blocked':
      return card.progressText || '等待参考图';
    case 'generating':
      return card.progressText || '正在生成';
    case 'completed':
      return '已完成';
    case 'failed':
      return card.errorMessage || '失败';
  }
}

export function canGenerate(card: AssetItem): boolean {
  return card.status !== 'generating' && card.status !== 'blocked' && !!card.prompt.trim() && !!card.output.trim();
}

export function isPendingCard(card: AssetItem): boolean {
  return canGenerate(card) && card.status !== 'completed';
}

// ---- Model rules ----

const isGptImage2 = (model: string) => model.toLowerCase().includes('gpt-image-2');

export function cardVariant(card: Pick<AssetItem, 'model'>): 'gpt_image2' | 'pro' {
  return isGptImage2(card.model) ? 'gpt_image2' : 'pro';
}

export function cardSize(card: Pick<AssetItem, 'quality'>): string {
  const q = (card.quality ?? '').trim().toUpperCase();
  return q === '1K' || q === '2K' || q === '4K' ? q : '2K';
}

export function backendForModel(model: string, taskBackend: string): string {
  const backend = normalizeBackend(taskBackend);
  if (isGptImage2(model)) return backend === 'marlix_preview' ? 'marlix_preview' : '521.VE';
  return backend;
}

export function cardModelId(card: Pick<AssetItem, 'model' | 'quality' | 'aspectRatio'>, backend: string): string {
  const variant = cardVariant(card);
  return buildModelId(backend, variant, resolveRatio(backend, variant, card.aspectRatio), cardSize(card));
}

// ---- Cards ----

const STATUSES: AssetStatus[] = ['ready', 'blocked', 'generating', 'completed', 'failed'];

export function normalizeAssetItem(raw: unknown): AssetItem | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Partial<AssetItem>;
  const now = new Date().toISOString();
  const text = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);
  return {
    id: text(r.id) || makeId('asset-item'),
    asset: text(r.asset) || 'asset',
    assetType: text(r.assetType, 'prop'),
    model: text(r.model) || 'gpt-image-2',
    quality: text(r.quality) || '2k',
    aspectRatio: text(r.aspectRatio) || '1:1',
    references: Array.isArray(r.references) ? r.references.filter((p) => typeof p === 'string' && p) : [],
    unsupportedReferences: Array.isArray(r.unsupportedReferences) ? r.unsupportedReferences : [],
    prompt: text(r.prompt),
    source: text(r.source),
    output: text(r.output),
    status: STATUSES.includes(r.status as AssetStatus) ? (r.status as AssetStatus) : 'ready',
    progressText: typeof r.progressText === 'string' ? r.progressText : undefined,
    errorMessage: typeof r.errorMessage === 'string' ? r.errorMessage : undefined,
    outputPath: typeof r.outputPath === 'string' && r.outputPath ? r.outputPath : undefined,
    creditsCost: typeof r.creditsCost === 'number' ? r.creditsCost : null,
    cloudTaskId: typeof r.cloudTaskId === 'string' ? r.cloudTaskId : null,
    serverResultUrl: typeof r.serverResultUrl === 'string' ? r.serverResultUrl : null,
    versions: Array.isArray(r.versions) ? r.versions : [],
    activeVersion: r.activeVersion,
    createdAt: text(r.createdAt) || now,
    updatedAt: text(r.updatedAt) || now,
  };
}

export function assetItemsOf(task: BatchTask | undefined): AssetItem[] {
  return (task?.assetItems ?? []) as AssetItem[];
}

export function unsupportedMessage(list: readonly { slot?: string | null; kind?: string | null }[]): string {
  return `当前图片生成适配只支持图片参考，不支持：${list
    .map((u) => `${u.slot || '未命名'}(${u.kind || 'unknown'})`)
    .join('、')}`;
}

export const MISSING_REFERENCE = '参考图不存在，请先生成主资产或修正 references 路径';

/** What a card's files say about it: its output there already, a reference unsupported or missing. */
export interface CardFacts {
  outputExists: boolean;
  missingReference: boolean;
}

/** One imported line as a card. */
export function cardFromTask(line: AssetTask, facts: CardFacts, versions: ImageVersion[]): AssetItem {
  const now = new Date().toISOString();
  const unsupported = (line.unsupportedReferences ?? []).map((u: AssetTaskReference) => ({ slot: u.slot, kind: u.kind }));
  const base: AssetItem = {
    id: makeId('asset-item'),
    asset: line.asset || baseName(line.output, '') || 'asset',
    assetType: line.type || 'prop',
    model: line.model || 'gpt-image-2',
    quality: line.quality || '2k',
    aspectRatio: line.aspect_ratio || '1:1',
    references: (line.references ?? []).filter((p) => !!p),
    unsupportedReferences: unsupported,
    prompt: line.prompt ?? '',
    source: line.source ?? '',
    output: line.output ?? '',
    status: 'ready',
    progressText: '待生成',
    creditsCost: null,
    cloudTaskId: null,
    serverResultUrl: null,
    versions,
    createdAt: now,
    updatedAt: now,
  };
  if (versions.length) base.activeVersion = versions[versions.length - 1].version;
  else if (facts.outputExists) base.activeVersion = null;
  if (facts.outputExists) return { ...base, status: 'completed', progressText: '输出已存在', outputPath: base.output };
  if (unsupported.length) {
    return { ...base, status: 'blocked', progressText: '参考素材暂不支持', errorMessage: unsupportedMessage(unsupported) };
  }
  if (facts.missingReference) {
    return { ...base, status: 'blocked', progressText: '参考图缺失', errorMessage: MISSING_REFERENCE };
  }
  return base;
}

/** A card as the files show it before a generation. */
export function refreshedCard(card: AssetItem, facts: CardFacts): AssetItem {
  if (facts.outputExists && card.status !== 'completed') {
    return { ...card, status: 'completed', outputPath: card.output, progressText: '输出已存在', errorMessage: undefined };
  }
  if (facts.outputExists) return card;
  if (card.unsupportedReferences.length) {
    return { ...card, status: 'blocked', progressText: '参考素材暂不支持', errorMessage: unsupportedMessage(card.unsupportedReferences) };
  }
  if (facts.missingReference) {
    return { ...card, status: 'blocked', progressText: '参考图缺失', errorMessage: MISSING_REFERENCE };
  }
  if (card.status === 'blocked') return { ...card, status: 'ready', progressText: '待生成', errorMessage: undefined };
  return card;
}

const MADE_FROM: (keyof AssetItem)[] = ['prompt', 'model', 'quality', 'aspectRatio', 'output'];

function sameInputs(a: AssetItem, b: AssetItem): boolean {
  return MADE_FROM.every((k) => a[k] === b[k]) && a.references.join('\n') === b.references.join('\n');
}

/** A whole new list stored for a task: a late refresh never wipes a finished result. */
export function mergeCardLists(
  old: readonly AssetItem[],
  next: readonly AssetItem[],
  allowedBack: ReadonlySet<string> = new Set(),
): AssetItem[] {
  const byId = new Map(old.map((c) => [c.id, c]));
  return next.map((card) => {
    const before = byId.get(card.id);
    if (!before || allowedBack.has(card.id)) return card;
    const finished =
      (before.status === 'completed' || before.status === 'failed') &&
      (!!before.outputPath || !!before.serverResultUrl || !!before.errorMessage);
    const early = card.status === 'generating' || card.status === 'ready' || card.status === 'blocked';
    return finished && early && sameInputs(before, card) ? before : card;
  });
}

/** The task's status and output folder follow its cards. */
export function withCards(task: BatchTask, cards: AssetItem[]): BatchTask {
  let status: BatchTask['status'] = 'draft';
  if (cards.some((c) => c.status === 'failed')) status = 'failed';
  else if (cards.length > 0 && cards.every((c) => c.status === 'completed')) status = 'completed';
  else if (cards.some((c) => c.status === 'generating')) status = 'running';
  const withOutput = cards.find((c) => c.output);
  const outputDir = withOutput ? folderOf(withOutput.output) : task.outputDir;
  return { ...task, assetItems: cards, status, outputDir };
}

export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : i === 0 ? path.slice(0, 1) : '';
}

/** An edit of one card: what it was made from changed, it is to be generated again. */
export function editedCard(card: AssetItem, changes: Partial<AssetItem>): AssetItem {
  const next = { ...card, ...changes, updatedAt: new Date().toISOString() };
  const remade =
    MADE_FROM.some((k) => k in changes && changes[k] !== card[k]) ||
    ('references' in changes && (changes.references ?? []).join('\n') !== card.references.join('\n'));
  if (remade && card.status !== 'generating') {
    return { ...next, status: 'ready', progressText: '待生成', outputPath: undefined, errorMessage: undefined };
  }
  return next;
}

export function bulkEditedCards(
  cards: readonly AssetItem[],
  values: { model: string; quality: string; aspectRatio: string },
): { cards: AssetItem[]; changed: number } {
  let changed = 0;
  const now = new Date().toISOString();
  const next = cards.map((card) => {
    if (card.status === 'generating') return card;
    const patch: Partial<AssetItem> = {};
    if (values.model.trim() && values.model.trim() !== card.model) patch.model = values.model.trim();
    if (values.quality && values.quality !== card.quality) patch.quality = values.quality;
    if (values.aspectRatio && values.aspectRatio !== card.aspectRatio) patch.aspectRatio = values.aspectRatio;
    if (Object.keys(patch).length === 0) return card;
    changed += 1;
    const reset: Partial<AssetItem> =
      card.status === 'completed' ? { status: 'ready', progressText: '待生成', outputPath: undefined, errorMessage: undefined } : {};
    return { ...card, ...patch, ...reset, updatedAt: now };
  });
  return { cards: next, changed };
}

/** The grid's cards of an asset task. */
export function assetViews(task: BatchTask): ItemMap {
  const cards = assetItemsOf(task);
  const byId = new Map<string, BatchItemView>();
  const order: string[] = [];
  cards.forEach((card, index) => {
    const result = card.outputPath || (card.status === 'completed' ? card.output : undefined);
    const updated = Date.parse(card.updatedAt);
    byId.set(card.id, {
      id: card.id,
      batchRunId: task.batchRunId ?? task.id,
      index,
      total: cards.length,
      fileName: card.asset,
      originalPath: card.references[0] ?? '',
      outputPath: result,
      currentResultPath: result,
      outputTargetPath: card.output || undefined,
      status: card.status,
      reviewStatus: 'unreviewed',
      progressText: assetStatusText(card),
      errorMessage: card.errorMessage ?? '',
      retryCount: 0,
      creditsCost: card.creditsCost,
      previewRevision: Number.isFinite(updated) ? updated : 0,
      asset: card,
    });
    order.push(card.id);
  });
  return { byId, order };
}

export function versionLabel(version: number): string {
  return `v${String(version).padStart(2, '0')}`;
}
