// The settings of the selected folder task: paths, official special, model, ratio, size, the preview backend's
// options, concurrency, persistent mode, the prompt and the prompt presets.
import { SelectMenu } from '../../components/SelectMenu';
import { findOfficialSpecial, isPipelineSpecial } from '../../tables/backends';
import { GenerationFields, PromptField } from '../shared/GenerationFields';
import type { BatchController } from './useBatchController';

const CONCURRENCY = Array.from({ length: 20 }, (_, i) => ({ value: i + 1, label: String(i + 1) }));

export function SettingsPanel({ controller, onPaths }: { controller: BatchController; onPaths: () => void }) {
  const { form } = controller.state;
  const special = findOfficialSpecial(form.selectedOfficialSpecial);
  const pipeline = isPipelineSpecial(special);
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

      <GenerationFields
        look="dock"
        shown={{
          specialId: form.selectedOfficialSpecial,
          special,
          pipeline,
          backend: form.backend,
          variant: form.modelVariant,
          aspectRatio: form.aspectRatio,
          size: form.imageSize,
          previewQuality: form.marlixPreviewQuality,
          previewModeration: form.marlixPreviewModeration,
        }}
        on={{
          special: controller.chooseSpecial,
          variant: (v) => set({ modelVariant: v }),
          aspectRatio: (v) => set({ aspectRatio: v }),
          size: (v) => set({ imageSize: v }),
          previewQuality: (v) => set({ marlixPreviewQuality: v }),
          previewModeration: (v) => set({ marlixPreviewModeration: v }),
        }}
      />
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

      <PromptField look="dock" special={special} value={form.prompt} onChange={(prompt) => set({ prompt })} />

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
