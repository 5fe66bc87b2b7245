// The video mode's dock: the current card's name and output, the prompt with its aliases, the parameters, the
// generation settings, the batch edit, the materials and the log.
import { SelectMenu } from '../../components/SelectMenu';
import { BatchEditSection } from './BatchEditSection';
import { Field, Switch } from './controls';
import { INTERVAL_CHOICES, MAX_CONCURRENCY, videoStatusLabel } from './model';
import { MaterialShelf } from './MaterialShelf';
import { CONCURRENCY_OPTIONS, DURATION_OPTIONS, MODE_OPTIONS, MODEL_OPTIONS, RATIO_OPTIONS } from './options';
import { PromptBox } from './PromptBox';
import type { VideoController } from './useVideoController';

export function VideoDock({ c }: { c: VideoController }) {
  const { currentCard, shelf, cards, sound, selectedCount, storageNotice, editor, batchEdit, settings, notice, log } = c;
  const { uploading, promptBox, setEditor, setBatchEdit, edit, changeSettings, changeCard, upload, removeReference } = c;
  const { applyBatchEdit } = c;
  return (
    <aside className="marlix-work-dock marlix-video-options">
      {currentCard && (
        <section className="marlix-card marlix-dock-section" data-testid="video-current-card">
          <div className="marlix-dock-line">
            <span className="marlix-dock-heading">当前卡片</span>
            <span className="marlix-badge">{videoStatusLabel(currentCard.status)}</span>
          </div>
          <label className="marlix-field-label">
            视频名
            <input
              className="marlix-input"
              value={currentCard.name}
              placeholder="视频任务名（留空则用提示词首句）"
              onChange={(e) => changeCard(currentCard.id, () => ({ name: e.target.value }))}
            />
          </label>
          <label className="marlix-field-label">
            输出路径
            <input
              className="marlix-input"
              value={currentCard.outputTarget ?? ''}
              placeholder="成片自动保存目标（.mp4），导入时由 JSONL output 决定"
              onChange={(e) =>
                changeCard(currentCard.id, () => ({ outputTarget: e.target.value.trim() || null }))
              }
            />
          </label>
        </section>
      )}
      <section className="marlix-card marlix-dock-section">
        <div className="marlix-dock-line">
          <span className="marlix-dock-heading">提示词</span>
          <span className="marlix-video-notice" data-testid="video-notice">
            {notice || '输入 @ 可引用素材别名'}
          </span>
        </div>
        {storageNotice && (
          <div className="marlix-video-error" data-testid="video-storage-error">
            {`本地存储写入失败，最近的修改未能保存：${storageNotice}`}
          </div>
        )}
        <PromptBox
          ref={promptBox}
          value={editor.prompt}
          references={shelf}
          onChange={(prompt) => setEditor((e) => ({ ...e, prompt }))}
        />
        <div className="marlix-video-alias-buttons">
          {shelf.map((ref) => (
            <button
              type="button"
              key={ref.alias}
              className="marlix-chip"
              onClick={() => promptBox.current?.insert(ref.alias)}
            >
              {ref.alias}
            </button>
          ))}
        </div>
      </section>
      <section className="marlix-card marlix-dock-section">
        <span className="marlix-dock-heading">参数</span>
        <Field label="模型">
          <SelectMenu value={editor.model} options={MODEL_OPTIONS} ariaLabel="模型" onChange={edit('model')} />
        </Field>
        <Field label="模式">
          <SelectMenu value={editor.videoMode} options={MODE_OPTIONS} ariaLabel="模式" onChange={edit('videoMode')} />
        </Field>
        <Field label="比例">
          <SelectMenu value={editor.ratio} options={RATIO_OPTIONS} ariaLabel="比例" onChange={edit('ratio')} />
        </Field>
        <Field label="时长">
          <SelectMenu value={editor.duration} options={DURATION_OPTIONS} ariaLabel="时长" onChange={(d) => edit('duration')(Number(d))} />
        </Field>
        <Field label="音效">
          <Switch on={editor.enableSound} label="音效" onToggle={() => edit('enableSound')(!editor.enableSound)} />
        </Field>
      </section>
      <section className="marlix-card marlix-dock-section">
        <span className="marlix-dock-heading">生成设置</span>
        <Field label={`并发数（≤${MAX_CONCURRENCY}）`}>
          <SelectMenu
            value={settings.concurrency}
            options={CONCURRENCY_OPTIONS}
            ariaLabel="并发数"
            onChange={(c) => changeSettings({ concurrency: Number(c) })}
          />
        </Field>
        <Field label="请求间隔">
          <SelectMenu
            value={settings.requestInterval}
            options={INTERVAL_CHOICES}
            ariaLabel="请求间隔"
            onChange={(i) => changeSettings({ requestInterval: Number(i) })}
          />
        </Field>
        <Field label="死磕模式">
          <Switch
            on={settings.persistMode}
            label="死磕模式"
            onToggle={() => changeSettings({ persistMode: !settings.persistMode })}
          />
        </Field>
        <div className="marlix-dock-note">失败自动重试（致命错误除外），会重复扣费</div>
        <div className="marlix-dock-note">
          {`渠道商最多 ${MAX_CONCURRENCY} 路并发；间隔用于错开请求发起，避免瞬时打满。`}
        </div>
      </section>
      <BatchEditSection
        value={batchEdit}
        selectedCount={selectedCount}
        cardCount={cards.length}
        onChange={setBatchEdit}
        onApply={applyBatchEdit}
      />
      <MaterialShelf
        shelf={shelf}
        uploading={uploading}
        sound={sound}
        model={editor.model}
        onUpload={(kind, e) => void upload(kind, e)}
        onInsert={(alias) => promptBox.current?.insert(alias)}
        onRemove={removeReference}
      />
      <section className="marlix-card marlix-dock-section">
        <div className="marlix-dock-line">
          <span className="marlix-dock-heading">视频参考素材</span>
          <span className="marlix-badge">暂未开放</span>
        </div>
        <div className="marlix-dock-note">中转接口暂不支持视频参考（videos），开放后再启用。</div>
      </section>
      <section className="marlix-card marlix-dock-section">
        <div className="marlix-dock-line">
          <span className="marlix-dock-heading">任务日志</span>
          <span className="marlix-dock-note">{log.length ? `${log.length} 条` : '暂无日志'}</span>
        </div>
        <div className="marlix-video-log" data-testid="video-log">
          {log.map((entry) => (
            <div key={entry.id} className={`marlix-video-log-${entry.type}`}>
              {entry.text}
            </div>
          ))}
        </div>
      </section>
    </aside>
  );
}
