// The generation settings both image modes offer, drawn once: the official special and its card, the model
// version, ratio, size and the preview backend's quality and moderation. The batch mode shows them in its dock
// for the selected folder task, the single-frame mode in its settings column for the selected task; each keeps
// its own record and passes what is shown and what a choice changes. `look` keeps each mode's markup (the dock's
// bare labels, the column's labelled fields), so the two read as their own screens.
import type { ReactNode } from 'react';
import { SelectMenu } from '../../components/SelectMenu';
import {
  enabledBackends,
  OFFICIAL_SPECIALS,
  PREVIEW_MODERATION_OPTIONS,
  PREVIEW_QUALITY_OPTIONS,
  ratioOptions,
  sizeOptions,
  variantOptions,
  type OfficialSpecial,
} from '../../tables/backends';

const PREVIEW_ENABLED = enabledBackends.some((b) => b.id === 'marlix_preview');
const SPECIAL_OPTIONS = [{ value: '', label: '不使用' }, ...OFFICIAL_SPECIALS.map((s) => ({ value: s.id, label: s.name }))];

/** What the fields show: the chosen special (if any) and the values as the run would use them. */
export interface GenerationShown {
  specialId: string;
  special: OfficialSpecial | undefined;
  /** The special runs a pipeline of its own: model and size are its, not the user's. */
  pipeline: boolean;
  backend: string;
  variant: string;
  aspectRatio: string;
  size: string;
  previewQuality: string | null;
  previewModeration: string | null;
}

export interface GenerationChanges {
  special: (id: string) => void;
  variant: (variant: string) => void;
  aspectRatio: (ratio: string) => void;
  size: (size: string) => void;
  previewQuality: (quality: string) => void;
  previewModeration: (moderation: string) => void;
}

export type FieldsLook = 'dock' | 'column';

export function GenerationFields({
  shown,
  on,
  look,
}: {
  shown: GenerationShown;
  on: GenerationChanges;
  look: FieldsLook;
}) {
  const { special, pipeline, backend, variant } = shown;
  const variants =
    pipeline && special?.displayModelLabel ? [{ value: variant, label: special.displayModelLabel }] : variantOptions(backend);
  const sizes = pipeline ? [{ value: shown.size, label: '4K (4096px)' }] : sizeOptions(backend, variant);
  const previewOff = pipeline || backend !== 'marlix_preview';
  const field = (label: string, control: ReactNode) => <Field look={look} label={label} control={control} />;
  return (
    <>
      {field(
        '官方特调',
        <SelectMenu ariaLabel="官方特调" value={shown.specialId} options={SPECIAL_OPTIONS} onChange={on.special} />,
      )}
      {special && <SpecialCard special={special} look={look} />}
      {field(
        '模型版本',
        <SelectMenu ariaLabel="模型版本" value={variant} options={variants} disabled={pipeline} onChange={on.variant} />,
      )}
      {field(
        '宽高比',
        <SelectMenu
          ariaLabel="宽高比"
          value={shown.aspectRatio}
          options={ratioOptions(backend, variant)}
          disabled={!!special?.aspectRatio}
          onChange={on.aspectRatio}
        />,
      )}
      {field(
        '图片尺寸',
        <SelectMenu ariaLabel="图片尺寸" value={shown.size} options={sizes} disabled={pipeline} onChange={on.size} />,
      )}
      {PREVIEW_ENABLED && (
        <>
          {field(
            '生成质量',
            <SelectMenu
              ariaLabel="生成质量"
              value={shown.previewQuality}
              options={PREVIEW_QUALITY_OPTIONS}
              disabled={previewOff}
              onChange={on.previewQuality}
            />,
          )}
          {field(
            '审核强度',
            <SelectMenu
              ariaLabel="审核强度"
              value={shown.previewModeration}
              options={PREVIEW_MODERATION_OPTIONS}
              disabled={previewOff}
              onChange={on.previewModeration}
            />,
          )}
        </>
      )}
    </>
  );
}

/** One labelled control: in the dock a label above it, in the column a label wrapping both. */
export function Field({ look, label, control }: { look: FieldsLook; label: string; control: ReactNode }) {
  if (look === 'column') {
    return (
      <label className="marlix-sf-field">
        <span className="marlix-field-label">{label}</span>
        {control}
      </label>
    );
  }
  return (
    <>
      <label className="marlix-field-label">{label}</label>
      {control}
    </>
  );
}

function SpecialCard({ special, look }: { special: OfficialSpecial; look: FieldsLook }) {
  const locked = special.lockedSummary
    ? `已锁定：${special.lockedSummary}`
    : special.aspectRatio
      ? `已锁定比例：${special.aspectRatio}`
      : '参数由特调接管';
  const column = look === 'column';
  return (
    <div
      className={column ? 'marlix-card marlix-sf-special' : 'marlix-card marlix-dock-section'}
      data-testid={column ? 'sf-special' : undefined}
    >
      <div className={column ? 'marlix-field-label' : 'marlix-dock-heading'}>{special.name}</div>
      <div className="marlix-dock-note">{special.description}</div>
      <div className="marlix-dock-note">{locked}</div>
    </div>
  );
}

// What each look says where the special has taken the prompt over, and how its text box reads.
const PROMPT_LOOK = {
  dock: {
    takenOver: 'Prompt 已由特调接管，当前任务不会展示内部提示词。',
    className: 'marlix-input marlix-batch-prompt',
    placeholder: '请输入图片处理的提示词...',
  },
  column: {
    takenOver: '已应用官方精修方案，参数和提示词由系统自动配置。',
    className: 'marlix-input marlix-sf-prompt',
    placeholder: '输入这张图的单帧处理要求；不选择源图时会按文生图生成',
  },
} as const;

/** The prompt under its heading, or in its place a card saying the chosen special has taken it over. */
export function PromptField({
  special,
  look,
  value,
  onChange,
}: {
  special: OfficialSpecial | undefined;
  look: FieldsLook;
  value: string;
  onChange: (text: string) => void;
}) {
  const column = look === 'column';
  const words = PROMPT_LOOK[look];
  return (
    <>
      {column ? <div className="marlix-field-label">Prompt</div> : <label className="marlix-field-label">Prompt</label>}
      {special ? (
        <div className={column ? 'marlix-card marlix-sf-special' : 'marlix-card marlix-dock-section'}>
          <div className={column ? 'marlix-field-label' : 'marlix-dock-heading'}>已启用官方特调：{special.name}</div>
          <div className="marlix-dock-note">{words.takenOver}</div>
        </div>
      ) : (
        <textarea
          className={words.className}
          aria-label="Prompt"
          placeholder={words.placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </>
  );
}
