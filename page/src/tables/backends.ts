// The page's tables of the server's generation backends and of the built-in official specials, and the operations
// that turn a user's choices into what the core and the server receive: backend id, model id, ratio and size.
// Every mode builds these values here; none keeps a copy of its own.
import { BUILD_ENABLED_BACKENDS } from '../build-settings';
import { APPAREL_PROMPT } from './apparel-prompt';

export type BackendId = 'xais' | '521.VE' | 'marlix_preview';
export type VariantId = 'pro' | 'v2' | 'gpt_image2';

export interface Option<T extends string = string> {
  value: T;
  label: string;
}

export interface BackendRecord {
  id: BackendId;
  label: string;
  supportedVariants: VariantId[];
  defaultVariant: VariantId;
  ratios: { standard: string[]; banana2?: string[] };
  sizes: { banana: Option[]; gptImage2?: Option[] };
}

const RATIOS_A = ['1:1', '16:9', '9:16', '3:2', '2:3', '4:3', '3:4', '21:9', '4:5', '5:4'];
const RATIOS_B = [
  '1:1', '16:9', '9:16', '4:3', '3:4', '21:9', '3:2', '2:3', '5:4', '4:5',
  '2:1', '1:2', '9:21', '5:3', '3:5', '16:10', '10:16', '7:3', '3:7', 'auto',
];
const RATIOS_C = [
  '1:1', '16:9', '9:16', '4:3', '3:4', '21:9', '9:21', '3:2', '2:3', '5:4', '4:5', '2:1',
  '1:2', '5:3', '3:5', '16:10', '10:16', '7:3', '3:7', '4:1', '1:4', '8:1', '1:8', 'auto',
];

/** In table order, which is the order of every list built from it. */
export const BACKENDS: readonly BackendRecord[] = [
  {
    id: 'xais',
    label: '默认',
    supportedVariants: ['pro', 'v2'],
    defaultVariant: 'pro',
    ratios: { standard: RATIOS_A },
    sizes: {
      banana: [
        { value: '2K', label: '2K (2048px)' },
        { value: '4K', label: '4K (4096px)' },
      ],
    },
  },
  {
    id: '521.VE',
    label: '备用',
    supportedVariants: ['pro', 'v2', 'gpt_image2'],
    defaultVariant: 'pro',
    ratios: { standard: RATIOS_B, banana2: RATIOS_C },
    sizes: {
      banana: [
        { value: '1k', label: '1K' },
        { value: '2k', label: '2K' },
        { value: '4k', label: '4K' },
      ],
      gptImage2: [
        { value: '1K', label: '1K (1024px)' },
        { value: '2K', label: '2K (2048px)' },
        { value: '4K', label: '4K (4096px)' },
      ],
    },
  },
  {
    id: 'marlix_preview',
    label: '澜影预览',
    supportedVariants: ['gpt_image2'],
    defaultVariant: 'gpt_image2',
    ratios: { standard: RATIOS_A },
    sizes: {
      banana: [],
      gptImage2: [
        { value: '1K', label: '1K (1024px)' },
        { value: '2K', label: '2K (2048px)' },
        { value: '4K', label: '4K (最高 3840px)' },
      ],
    },
  },
];

export const VARIANTS: readonly Option<VariantId>[] = [
  { value: 'pro', label: 'Banana Pro' },
  { value: 'v2', label: 'Banana 2' },
  { value: 'gpt_image2', label: 'GPT Image2' },
];

export const DEFAULT_BACKEND: BackendId = 'xais';
export const DEFAULT_VARIANT: VariantId = 'pro';
export const DEFAULT_RATIO = '1:1';

const VARIANT_IDS: readonly string[] = VARIANTS.map((v) => v.value);

function record(id: string): BackendRecord | undefined {
  return BACKENDS.find((b) => b.id === id);
}

/** The backend ids a build setting enables, in table order (never empty). */
export function parseEnabledBackends(setting: string | null | undefined): BackendId[] {
  const text = (setting ?? '').trim();
  if (!text) return BACKENDS.map((b) => b.id);
  const named = new Set(text.split(',').map((part) => part.trim()));
  const enabled = BACKENDS.filter((b) => named.has(b.id)).map((b) => b.id);
  return enabled.length ? enabled : [DEFAULT_BACKEND];
}

const ENABLED_IDS: readonly BackendId[] = parseEnabledBackends(BUILD_ENABLED_BACKENDS);

/** The enabled backend records, in table order. */
export const enabledBackends: readonly BackendRecord[] = BACKENDS.filter((b) => ENABLED_IDS.includes(b.id));

/** {value, label} of each enabled backend, for every backend chooser. */
export const enabledBackendOptions: readonly Option<BackendId>[] = enabledBackends.map((b) => ({
  value: b.id,
  label: b.label,
}));

const ALIASES: Record<string, BackendId> = {
  '521.VE': '521.VE',
  '521AI': '521.VE',
  '521ai': '521.VE',
  ai521: '521.VE',
  ai521_async: '521.VE',
  dbgoc_async: '521.VE',
  xais: 'xais',
  xais_async: 'xais',
  didudev: 'xais',
  marlix_preview: 'marlix_preview',
  MarlixPreview: 'marlix_preview',
  澜影预览: 'marlix_preview',
};

/**
 * An enabled server backend id for any id or alias. The core's direct-route ids never leave the page: they come
 * out as the server backend they stand for.
 */
export function normalizeBackend(id: string | null | undefined, enabled: readonly string[] = ENABLED_IDS): BackendId {
  const text = (id ?? '').trim();
  const named = text ? (ALIASES[text] ?? text) : DEFAULT_BACKEND;
  if (enabled.includes(named)) return named as BackendId;
  if (enabled.includes(DEFAULT_BACKEND)) return DEFAULT_BACKEND;
  return (enabled[0] as BackendId | undefined) ?? DEFAULT_BACKEND;
}

export function backendLabel(id: string | null | undefined): string {
  return record(normalizeBackend(id))?.label ?? '默认';
}

export function resolveVariant(variant: string | null | undefined, backend: string | null | undefined): VariantId {
  const b = record(normalizeBackend(backend));
  const fallback = b?.defaultVariant ?? DEFAULT_VARIANT;
  if (!b) return DEFAULT_VARIANT;
  const asked = VARIANT_IDS.includes(variant ?? '') ? (variant as VariantId) : fallback;
  return b.supportedVariants.includes(asked) ? asked : fallback;
}

export function variantOptions(backend: string | null | undefined): Option<VariantId>[] {
  const b = record(normalizeBackend(backend));
  const ids: VariantId[] = b ? b.supportedVariants : ['pro', 'v2'];
  return ids.map((id) => VARIANTS.find((v) => v.value === id)!);
}

export function ratioList(backend: string | null | undefined, variant: string | null | undefined): string[] {
  const id = normalizeBackend(backend);
  const b = record(id);
  if (!b) return [DEFAULT_RATIO];
  const v = resolveVariant(variant, id);
  return v === 'v2' && b.ratios.banana2 ? b.ratios.banana2 : b.ratios.standard;
}

export function ratioOptions(backend: string | null | undefined, variant: string | null | undefined): Option[] {
  return ratioList(backend, variant).map((r) => ({ value: r, label: r }));
}

export function resolveRatio(
  backend: string | null | undefined,
  variant: string | null | undefined,
  ratio: string | null | undefined,
): string {
  const list = ratioList(backend, variant);
  return list.includes(ratio ?? '') ? (ratio as string) : DEFAULT_RATIO;
}

export function sizeOptions(backend: string | null | undefined, variant: string | null | undefined): Option[] {
  const id = normalizeBackend(backend);
  const b = record(id);
  if (!b) return [];
  const v = resolveVariant(variant, id);
  return v === 'gpt_image2' && b.sizes.gptImage2 ? b.sizes.gptImage2 : b.sizes.banana;
}

export function resolveSize(
  backend: string | null | undefined,
  size: string | null | undefined,
  variant: string | null | undefined,
): string {
  const id = normalizeBackend(backend);
  const v = resolveVariant(variant, id);
  const upper = id === 'xais' || v === 'gpt_image2';
  const trimmed = (size ?? '').trim();
  const asked = upper ? trimmed.toUpperCase() : trimmed.toLowerCase();
  if (sizeOptions(id, v).some((o) => o.value === asked)) return asked;
  return upper ? '4K' : '4k';
}

/** The model id sent as `model`. The xais id carries no ratio: the ratio travels as `aspect_ratio`. */
export function buildModelId(
  backend: string | null | undefined,
  variant: string | null | undefined,
  ratio: string | null | undefined,
  size: string | null | undefined,
): string {
  const id = normalizeBackend(backend);
  if (id === '521.VE') {
    const v = resolveVariant(variant, id);
    if (v === 'gpt_image2') return `gpt-image-2-${resolveSize(id, size, v)}`;
    const r = resolveRatio(id, v, ratio).replace(':', '-');
    const s = resolveSize(id, size, v);
    return v === 'v2' ? `Banana2-${s}-${r}` : `Banana-pro-${s}-${r}`;
  }
  if (id === 'marlix_preview') return `gpt-image-2-${resolveSize(id, size, 'gpt_image2')}`;
  const v = resolveVariant(variant, 'xais');
  const s = resolveSize('xais', size, v);
  return v === 'v2' ? `Nano_Banana_2_${s}_0` : `Nano_Banana_Pro_${s}_0`;
}

/** The variant a stored model id was built from. */
export function variantFromModelId(modelId: string | null | undefined): VariantId {
  const id = (modelId ?? '').toLowerCase();
  if (['gpt-image2', 'gpt-image-2', 'image2_'].some((m) => id.includes(m))) return 'gpt_image2';
  if (['banana_2', 'banana2', 'nano-banana2'].some((m) => id.includes(m))) return 'v2';
  return 'pro';
}

// ---- Official specials (官方特调) ----

export interface OfficialSpecial {
  id: string;
  name: string;
  prompt: string;
  description: string;
  backend?: BackendId;
  aspectRatio?: string;
  size?: string;
  modelVariant?: VariantId;
  isPipeline?: boolean;
  displayModelLabel?: string;
  lockedSummary?: string;
}

export const OFFICIAL_SPECIALS: readonly OfficialSpecial[] = [
  {
    id: 'marlix_apparel_refine',
    name: '澜影特调-服装精修',
    prompt: APPAREL_PROMPT,
    description: '平整衣物、去皱校正，生成居中纯白底商品图，尽量保留原版型与真实颜色。',
    aspectRatio: '1:1',
  },
  {
    id: 'marlix_apparel_refine_pro',
    name: '澜影特调-服装精修Pro',
    prompt: APPAREL_PROMPT,
    description: '采用更复杂的精修流程，处理更久、积分消耗更高，换取更稳定、更细致的成片效果。',
    backend: '521.VE',
    aspectRatio: '1:1',
    size: '4K',
    modelVariant: 'v2',
    isPipeline: true,
    displayModelLabel: '服装精修Pro',
    lockedSummary: '服装精修Pro / 1:1 / 4K',
  },
];

export function findOfficialSpecial(id: string | null | undefined): OfficialSpecial | undefined {
  const key = (id ?? '').trim();
  if (!key) return undefined;
  return OFFICIAL_SPECIALS.find((s) => s.id === key);
}

/** The special's fixed size in the form the backend takes, or nothing when it fixes none. */
export function officialSpecialSize(special: OfficialSpecial, backend: string | null | undefined): string | undefined {
  if (!special.size) return undefined;
  const lower = normalizeBackend(backend) !== 'xais' && special.modelVariant !== 'gpt_image2';
  return lower ? special.size.toLowerCase() : special.size;
}

/** The special's name; the id itself when no special has it. */
export function officialSpecialName(id: string | null | undefined): string {
  return findOfficialSpecial(id)?.name ?? (id ?? '').trim();
}

/** The text shown in place of the variant list; empty when the special shows the list. */
export function officialSpecialModelLabel(id: string | null | undefined): string {
  return findOfficialSpecial(id)?.displayModelLabel ?? '';
}

export function isRefineSpecial(special: OfficialSpecial | null | undefined): boolean {
  return !!special && special.name.includes('精修');
}

export function isPipelineSpecial(special: OfficialSpecial | null | undefined): boolean {
  return !!special?.isPipeline;
}

/** Why the special cannot run on the given backend, or nothing. */
export function officialSpecialConflict(
  special: OfficialSpecial,
  backend: string | null | undefined,
): string | undefined {
  if (!special.backend || normalizeBackend(backend) === special.backend) return undefined;
  return `${special.name} 固定使用${record(special.backend)?.label ?? '默认'}渠道。`;
}

export interface GenerationChoice {
  backend: BackendId;
  variant: VariantId;
  ratio: string;
  size: string;
}

/** The caller's choice with whatever the special fixes taken from the special. */
export function applyOfficialSpecial(
  special: OfficialSpecial | null | undefined,
  choice: { backend?: string | null; variant?: string | null; ratio?: string | null; size?: string | null },
): GenerationChoice {
  const backend = normalizeBackend(special?.backend ?? choice.backend);
  const variant = special?.modelVariant ?? resolveVariant(choice.variant, backend);
  const size = (special && officialSpecialSize(special, backend)) ?? resolveSize(backend, choice.size, variant);
  const ratio = special?.aspectRatio ?? resolveRatio(backend, variant, choice.ratio);
  return { backend, variant, ratio, size };
}

// ---- Prompts the page never shows ----

const normalizePrompt = (text: string) => text.replace(/\r\n/g, '\n').trim();
const SPECIAL_PROMPTS = new Set(OFFICIAL_SPECIALS.map((s) => normalizePrompt(s.prompt)));

export function isInternalPrompt(text: string | null | undefined): boolean {
  const t = normalizePrompt(text ?? '');
  if (!t) return false;
  if (SPECIAL_PROMPTS.has(t)) return true;
  return t.includes('Completely repaint the garment surface in Image 1') && t.includes('Image 1 (shape template)');
}

/** The prompt as an editor may show or a task may store it: empty for a built-in prompt, else unchanged. */
export function visiblePrompt(text: string | null | undefined): string {
  return isInternalPrompt(text) ? '' : (text ?? '');
}

// ---- Options of the preview backend ----

export const PREVIEW_QUALITY_OPTIONS: readonly Option[] = [
  { value: 'low', label: '低' },
  { value: 'medium', label: '标准' },
  { value: 'high', label: '高' },
  { value: 'auto', label: '自动' },
];

export const PREVIEW_MODERATION_OPTIONS: readonly Option[] = [
  { value: 'auto', label: '标准' },
  { value: 'low', label: '宽松' },
];

export function normalizePreviewQuality(value: string | null | undefined): string {
  return value === 'low' || value === 'medium' || value === 'auto' ? value : 'high';
}

export function normalizePreviewModeration(value: string | null | undefined): string {
  return value === 'auto' ? value : 'low';
}

// ---- The page shell's backend choices ----

export interface BackendChoices {
  defaultBackend: BackendId;
  alternativeBackend: BackendId;
  previewBackend: BackendId;
  /** The first enabled backend other than the given one; the given one when there is none. */
  otherThan(id: BackendId): BackendId;
}

export function backendChoices(enabled: readonly BackendId[] = ENABLED_IDS): BackendChoices {
  const defaultBackend = normalizeBackend(DEFAULT_BACKEND, enabled);
  const alternativeBackend =
    BACKENDS.find((b) => enabled.includes(b.id) && b.id !== defaultBackend && b.id !== 'marlix_preview')?.id ??
    defaultBackend;
  const previewBackend = enabled.includes('marlix_preview') ? 'marlix_preview' : defaultBackend;
  return {
    defaultBackend,
    alternativeBackend,
    previewBackend,
    otherThan: (id) => BACKENDS.find((b) => enabled.includes(b.id) && b.id !== id)?.id ?? id,
  };
}
