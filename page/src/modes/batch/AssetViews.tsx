// The asset task's screens: its card in the grid, and the editor in the settings column (the bulk edit, the
// chosen card's fields, references and versions).
import { memo, useState } from 'react';
import { PathPreviewImage } from '../../previews/PreviewImages';
import { baseName } from '../../helpers/format';
import {
  assetStatusText,
  assetTypeLabel,
  backendForModel,
  canGenerate,
  cardModelId,
  versionLabel,
  type AssetItem,
} from './assets';
import type { BatchItemView } from './items';
import type { BatchTask } from './tasks';

const RATIOS = ['1:1', '16:9', '9:16', '4:3', '3:4'];
const QUALITIES = ['1k', '2k', '4k'];
const TYPES = [
  { value: 'character', label: '角色' },
  { value: 'scene', label: '场景' },
  { value: 'prop', label: '道具' },
];

export interface AssetCardActions {
  toggle(id: string): void;
  choose(id: string): void;
  generate(id: string): void;
  preview(id: string): void;
}

export const AssetCard = memo(function AssetCard({
  item,
  backend,
  active,
  selected,
  chosen,
  actions,
}: {
  item: BatchItemView;
  backend: string;
  active: boolean;
  selected: boolean;
  chosen: boolean;
  actions: AssetCardActions;
}) {
  const card = item.asset as AssetItem;
  const result = item.currentResultPath;
  const refs = card.references;
  return (
    <div
      className={`marlix-card marlix-batch-card marlix-asset-card${chosen ? ' marlix-is-chosen' : ''}${selected ? ' marlix-is-selected' : ''}`}
      data-testid="asset-card"
      data-item-id={item.id}
      role="button"
      tabIndex={0}
      onClick={() => actions.choose(item.id)}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          actions.choose(item.id);
        }
      }}
    >
      <div className="marlix-batch-card-head">
        <input
          type="checkbox"
          aria-label={`选择 ${card.asset}`}
          checked={selected}
          onClick={(e) => e.stopPropagation()}
          onChange={() => actions.toggle(item.id)}
        />
        <span className="marlix-batch-card-name" title={card.asset}>
          {card.asset}
        </span>
        <span className={`marlix-batch-status marlix-status-${card.status === 'generating' ? 'active' : card.status}`}>
          {assetStatusText(card)}
        </span>
        <span className="marlix-batch-card-pos">
          {item.index + 1}/{item.total}
        </span>
        <span className="marlix-badge">{assetTypeLabel(card.assetType)}</span>
      </div>
      <div className="marlix-dock-note">结果 {cardModelId(card, backendForModel(card.model, backend))}</div>
      <div className="marlix-batch-well marlix-asset-well">
        {result ? (
          <PathPreviewImage
            path={result}
            alt={card.asset}
            active={active}
            refreshKey={item.previewRevision || null}
            placeholder={<div className="marlix-preview-note">结果加载中...</div>}
          />
        ) : card.status === 'failed' || card.status === 'blocked' ? (
          <div className="marlix-preview-note">{card.errorMessage || assetStatusText(card)}</div>
        ) : (
          <div className={card.status === 'generating' ? 'marlix-shimmer' : 'marlix-preview-note'}>{assetStatusText(card)}</div>
        )}
      </div>
      <div className="marlix-dock-note">参数 {[card.model, card.quality, card.aspectRatio].join(' · ')}</div>
      <div className="marlix-dock-note marlix-batch-task-sub">输出 {card.output}</div>
      <div className="marlix-dock-note">参考 {refs.length ? `${refs.length}张 · ${baseName(refs[0])}` : '无'}</div>
      {refs.length > 0 && (
        <div className="marlix-asset-refs">
          {refs.slice(0, 6).map((ref) => (
            <div key={ref} className="marlix-asset-ref">
              <PathPreviewImage path={ref} alt={baseName(ref)} active={active} placeholder={null} />
            </div>
          ))}
          {refs.length > 6 && <div className="marlix-asset-ref">+{refs.length - 6}</div>}
        </div>
      )}
      <div className="marlix-asset-prompt">{card.prompt}</div>
      {card.source && <div className="marlix-dock-note">{card.source}</div>}
      <div className="marlix-batch-card-actions">
        <button
          type="button"
          className="marlix-button marlix-button-small"
          disabled={!canGenerate(card)}
          onClick={(e) => {
            e.stopPropagation();
            actions.generate(item.id);
          }}
        >
          {card.status === 'completed' ? '再次生成' : '生成'}
        </button>
        <button
          type="button"
          className="marlix-button marlix-button-small"
          title={result ? '在客户端中预览生成结果' : '生成完成后才能预览'}
          disabled={!result}
          onClick={(e) => {
            e.stopPropagation();
            actions.preview(item.id);
          }}
        >
          预览
        </button>
      </div>
    </div>
  );
});

export interface AssetEditorProps {
  task: BatchTask;
  cards: readonly AssetItem[];
  chosen: AssetItem | undefined;
  active: boolean;
  onBulk(values: { model: string; quality: string; aspectRatio: string }): void;
  onEdit(cardId: string, changes: Partial<AssetItem>): void;
  onGenerate(cardId: string): void;
  onActivate(card: AssetItem, version: AssetItem['versions'][number]): void;
  onAddReferences(card: AssetItem): void;
}

export function AssetEditor({ task, cards, chosen, active, onBulk, onEdit, onGenerate, onActivate, onAddReferences }: AssetEditorProps) {
  const [bulkOpen, setBulkOpen] = useState(false);
  const first = cards[0];
  const [bulk, setBulk] = useState({ task: '', model: 'gpt-image-2', quality: '2k', aspectRatio: '1:1' });
  // The bulk fields start from the first card of each newly selected task.
  if (bulk.task !== task.id) {
    setBulk({
      task: task.id,
      model: first?.model ?? 'gpt-image-2',
      quality: first?.quality ?? '2k',
      aspectRatio: first?.aspectRatio ?? '1:1',
    });
  }
  const [pathsOpen, setPathsOpen] = useState(false);
  return (
    <div className="marlix-batch-settings" data-testid="asset-editor">
      <div className="marlix-card marlix-dock-section">
        <button type="button" className="marlix-batch-recent-toggle" onClick={() => setBulkOpen((o) => !o)}>
          批量修改参数 {bulkOpen ? '收起' : '展开'} · 模型/质量/宽高比
        </button>
        {bulkOpen && (
          <>
            <div className="marlix-dock-note">
              把下面三项一次性套用到全部卡片（不改提示词、参考图、输出路径）。已完成的卡片会重置为待生成，历史版本仍留在版本库。
            </div>
            <label className="marlix-field-label">模型</label>
            <input
              className="marlix-input"
              aria-label="批量模型"
              placeholder="如 gpt-image-2"
              value={bulk.model}
              onChange={(e) => setBulk({ ...bulk, model: e.target.value })}
            />
            <label className="marlix-field-label">质量</label>
            <select className="marlix-input" aria-label="批量质量" value={bulk.quality} onChange={(e) => setBulk({ ...bulk, quality: e.target.value })}>
              {QUALITIES.map((q) => (
                <option key={q}>{q}</option>
              ))}
            </select>
            <label className="marlix-field-label">宽高比</label>
            <select
              className="marlix-input"
              aria-label="批量宽高比"
              value={bulk.aspectRatio}
              onChange={(e) => setBulk({ ...bulk, aspectRatio: e.target.value })}
            >
              {RATIOS.map((r) => (
                <option key={r}>{r}</option>
              ))}
            </select>
            <button type="button" className="marlix-button" disabled={cards.length === 0} onClick={() => onBulk(bulk)}>
              应用到全部（{cards.length}）
            </button>
          </>
        )}
      </div>
      <div className="marlix-card marlix-dock-section">
        <div className="marlix-dock-heading">资产卡片参数</div>
        {!chosen ? (
          <div className="marlix-dock-note">点击右侧资产卡片后，可在这里修改该卡片的生成参数。</div>
        ) : (
          <>
            <div className="marlix-batch-task-line">
              <span className="marlix-batch-task-name">
                {assetTypeLabel(chosen.assetType)} {chosen.asset}
              </span>
              <button
                type="button"
                className="marlix-button marlix-button-small"
                disabled={!canGenerate(chosen)}
                onClick={() => onGenerate(chosen.id)}
              >
                {chosen.status === 'completed' ? '再次生成' : '生成'}
              </button>
            </div>
            <Field label="资产名" value={chosen.asset} onChange={(asset) => onEdit(chosen.id, { asset })} />
            <label className="marlix-field-label">类型</label>
            <select className="marlix-input" aria-label="类型" value={chosen.assetType} onChange={(e) => onEdit(chosen.id, { assetType: e.target.value })}>
              {TYPES.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
            <Field label="模型" value={chosen.model} onChange={(model) => onEdit(chosen.id, { model })} />
            <label className="marlix-field-label">质量</label>
            <select className="marlix-input" aria-label="质量" value={chosen.quality} onChange={(e) => onEdit(chosen.id, { quality: e.target.value })}>
              {QUALITIES.map((q) => (
                <option key={q}>{q}</option>
              ))}
            </select>
            <label className="marlix-field-label">宽高比</label>
            <select
              className="marlix-input"
              aria-label="宽高比"
              value={chosen.aspectRatio}
              onChange={(e) => onEdit(chosen.id, { aspectRatio: e.target.value })}
            >
              {RATIOS.map((r) => (
                <option key={r}>{r}</option>
              ))}
            </select>
            <label className="marlix-field-label">Prompt</label>
            <textarea
              className="marlix-input marlix-asset-prompt-field"
              aria-label="资产 Prompt"
              value={chosen.prompt}
              onChange={(e) => onEdit(chosen.id, { prompt: e.target.value })}
            />
            <div className="marlix-batch-task-line">
              <span className="marlix-field-label">参考图</span>
              <button
                type="button"
                className="marlix-button marlix-button-small"
                title="从本地添加参考图"
                onClick={() => onAddReferences(chosen)}
              >
                添加
              </button>
              <button
                type="button"
                className="marlix-button marlix-button-small"
                title="展开后可批量编辑参考图路径（高级）"
                onClick={() => setPathsOpen((o) => !o)}
              >
                编辑路径
              </button>
            </div>
            <div className="marlix-asset-refs">
              {chosen.references.map((ref) => (
                <div key={ref} className="marlix-asset-ref marlix-asset-ref-large">
                  <PathPreviewImage path={ref} alt={baseName(ref)} active={active} placeholder={null} />
                  <button
                    type="button"
                    className="marlix-asset-ref-remove"
                    title="移除这张参考图"
                    aria-label="移除参考图"
                    onClick={() => onEdit(chosen.id, { references: chosen.references.filter((r) => r !== ref) })}
                  >
                    ×
                  </button>
                </div>
              ))}
            </div>
            {pathsOpen ? (
              <textarea
                className="marlix-input"
                placeholder="每行一个参考图路径；文生图可留空"
                value={chosen.references.join('\n')}
                onChange={(e) =>
                  onEdit(chosen.id, {
                    references: e.target.value
                      .split('\n')
                      .map((l) => l.trim())
                      .filter(Boolean),
                  })
                }
              />
            ) : (
              chosen.references.length === 0 && <div className="marlix-dock-note">文生图可留空；点「添加」可从本地选图。</div>
            )}
            <Field label="输出路径" value={chosen.output} onChange={(output) => onEdit(chosen.id, { output })} />
            <Field label="来源" value={chosen.source} onChange={(source) => onEdit(chosen.id, { source })} />
            <div className="marlix-card marlix-dock-section">
              <div className="marlix-dock-note">当前状态：{assetStatusText(chosen)}</div>
              <div className="marlix-dock-note">实际模型：{cardModelId(chosen, backendForModel(chosen.model, task.backend))}</div>
            </div>
            {chosen.versions.length > 0 && (
              <div className="marlix-dock-section" data-testid="asset-versions">
                <div className="marlix-dock-heading">版本库 {chosen.versions.length}个版本 · 点击切换输出位</div>
                <div className="marlix-asset-refs">
                  {chosen.versions.map((v) => {
                    const isActive = v.version === chosen.activeVersion;
                    const when = v.createdAt ? new Date(v.createdAt).toLocaleString('zh-CN', { hour12: false }) : '--';
                    return (
                      <button
                        key={v.version}
                        type="button"
                        className={`marlix-asset-ref marlix-asset-ref-large${isActive ? ' marlix-is-active' : ''}`}
                        title={`${versionLabel(v.version)} · ${when}${isActive ? '（当前输出位）' : '（点击设为输出位）'}`}
                        onClick={() => onActivate(chosen, v)}
                      >
                        <PathPreviewImage path={v.archivedPath} alt={versionLabel(v.version)} active={active} placeholder={null} />
                        <span className="marlix-asset-version-label">
                          {versionLabel(v.version)}
                          {isActive ? ' ✓' : ''}
                        </span>
                      </button>
                    );
                  })}
                </div>
                <div className="marlix-dock-note">输出位文件名固定不变；切换只是把选中版复制覆盖到输出位，历史版仍留在版本库。</div>
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}

function Field({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <>
      <label className="marlix-field-label">{label}</label>
      <input className="marlix-input" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} />
    </>
  );
}
