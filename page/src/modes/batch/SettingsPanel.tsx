// The settings of the selected folder task: paths, official special, model, ratio, size, the preview backend's
// options, concurrency, persistent mode, the prompt and the prompt presets.
import { SelectMenu } from '../../components/SelectMenu';
import {
  enabledBackends,
  findOfficialSpecial,
  isPipelineSpecial,
  OFFICIAL_SPECIALS,
  PREVIEW_MODERATION_OPTIONS,
  PREVIEW_QUALITY_OPTIONS,
  ratioOptions,
  sizeOptions,
  variantOptions,
} from '../../tables/backends';
import type { BatchController } from './useBatchController';

const CONCURRENCY = Array.from({ length: 20 }, (_, i) => ({ value: i + 1, label: String(i + 1) }));
const previewEnabled = enabledBackends.some((b) => b.id === 'marlix_preview');

export function SettingsPanel({ controller, onPaths }: { controller: BatchController; onPaths: () => void }) {
  const { form } = controller.state;
  const special = findOfficialSpecial(form.selectedOfficialSpecial);
  const pipeline = isPipelineSpecial(special);
  const variants = pipeline && special?.displayModelLabel
    ? [{ value: form.modelVariant, label: special.displayModelLabel }]
    : variantOptions(form.backend);
  const sizes = pipeline ? [{ value: form.imageSize, label: '4K (4096px)' }] : sizeOptions(form.backend, form.modelVariant);
  const set = controller.setForm;
  return (
    // Until the stored settings are read, an edit would be overwritten by them.
    <div className="marlix-batch-settings" data-testid="batch-settings" inert={!controller.state.loaded}>
      <div className="marlix-card marlix-dock-section">
        <div className="marlix-batch-task-line">
          <span className="marlix-dock-heading">任务路径</span>
          <button type="button" className="marlix-button marlix-button-small" onClick={onPaths}>
            设置路径
          </button>
        </div>
        <div className="marlix-dock-note">当前澜影任务的输入与输出目录</div>
        <div className="marlix-dock-line">
          <span className="marlix-dock-line-label">输入</span>
          <span className="marlix-dock-line-value" title={form.inputDir} data-testid="batch-input-dir">
            {form.inputDir || '未设置'}
          </span>
        </div>
        <div className="marlix-dock-line">
          <span className="marlix-dock-line-label">输出</span>
          <span className="marlix-dock-line-value" title={form.outputDir} data-testid="batch-output-dir">
            {form.outputDir || '未设置'}
          </span>
        </div>
      </div>

      <label className="marlix-field-label">官方特调</label>
      <SelectMenu
        ariaLabel="官方特调"
        value={form.selectedOfficialSpecial}
        options={[{ value: '', label: '不使用' }, ...OFFICIAL_SPECIALS.map((s) => ({ value: s.id, label: s.name }))]}
        onChange={controller.chooseSpecial}
      />
      {special && (
        <div className="marlix-card marlix-dock-section">
          <div className="marlix-dock-heading">{special.name}</div>
          <div className="marlix-dock-note">{special.description}</div>
          <div className="marlix-dock-note">
            {special.lockedSummary
              ? `已锁定：${special.lockedSummary}`
              : special.aspectRatio
                ? `已锁定比例：${special.aspectRatio}`
                : '参数由特调接管'}
          </div>
        </div>
      )}

      <label className="marlix-field-label">模型版本</label>
      <SelectMenu
        ariaLabel="模型版本"
        value={form.modelVariant}
        options={variants}
        disabled={pipeline}
        onChange={(v) => set({ modelVariant: v })}
      />
      <label className="marlix-field-label">宽高比</label>
      <SelectMenu
        ariaLabel="宽高比"
        value={form.aspectRatio}
        options={ratioOptions(form.backend, form.modelVariant)}
        disabled={!!special?.aspectRatio}
        onChange={(v) => set({ aspectRatio: v })}
      />
      <label className="marlix-field-label">图片尺寸</label>
      <SelectMenu
        ariaLabel="图片尺寸"
        value={form.imageSize}
        options={sizes}
        disabled={pipeline}
        onChange={(v) => set({ imageSize: v })}
      />
      {previewEnabled && (
        <>
          <label className="marlix-field-label">生成质量</label>
          <SelectMenu
            ariaLabel="生成质量"
            value={form.marlixPreviewQuality}
            options={PREVIEW_QUALITY_OPTIONS}
            disabled={form.backend !== 'marlix_preview' || pipeline}
            onChange={(v) => set({ marlixPreviewQuality: v })}
          />
          <label className="marlix-field-label">审核强度</label>
          <SelectMenu
            ariaLabel="审核强度"
            value={form.marlixPreviewModeration}
            options={PREVIEW_MODERATION_OPTIONS}
            disabled={form.backend !== 'marlix_preview' || pipeline}
            onChange={(v) => set({ marlixPreviewModeration: v })}
          />
        </>
      )}
      <label className="marlix-field-label">并发数</label>
      <SelectMenu
        ariaLabel="并发数"
        value={form.concurrency}
        options={CONCURRENCY}
        onChange={(v) => set({ concurrency: Number(v) || 1 })}
      />
      <label className="marlix-batch-check">
        <input type="checkbox" checked={form.persistent} onChange={(e) => set({ persistent: e.target.checked })} />
        死磕模式
      </label>

      <label className="marlix-field-label">Prompt</label>
      {special ? (
        <div className="marlix-card marlix-dock-section">
          <div className="marlix-dock-heading">已启用官方特调：{special.name}</div>
          <div className="marlix-dock-note">Prompt 已由特调接管，当前任务不会展示内部提示词。</div>
        </div>
      ) : (
        <textarea
          className="marlix-input marlix-batch-prompt"
          aria-label="Prompt"
          placeholder="请输入图片处理的提示词..."
          value={form.prompt}
          onChange={(e) => set({ prompt: e.target.value })}
        />
      )}

      <label className="marlix-field-label">快捷预设</label>
      <SelectMenu
        ariaLabel="快捷预设"
        value={form.selectedPreset}
        options={[{ value: '', label: '选择预设...' }, ...Object.keys(form.presets).map((name) => ({ value: name, label: name }))]}
        onChange={controller.choosePreset}
      />
      <div className="marlix-batch-task-line">
        <button type="button" className="marlix-button marlix-button-small" onClick={() => void controller.savePreset()}>
          保存
        </button>
        <button
          type="button"
          className="marlix-button marlix-button-small"
          disabled={!form.selectedPreset}
          onClick={() => void controller.deletePreset()}
        >
          删除
        </button>
      </div>
    </div>
  );
}
