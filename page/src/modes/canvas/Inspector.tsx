// The right-hand inspector: the current node's editors, the current edge, or how to begin. Text fields keep
// their own draft and commit when the field is left (or on Enter, Ctrl+Enter for several lines).
import { useState, type KeyboardEvent } from 'react';
import { SelectMenu } from '../../components/SelectMenu';
import type { CanvasDocument, CanvasNode } from '../../ipc/records';
import { SINGLE_FRAME_IMPORT_EVENT } from '../../helpers/shell-requests';
import { enabledBackendOptions, ratioOptions, sizeOptions, variantOptions, buildModelId } from '../../tables/backends';
import { canvasNodeKindLabel, isRunnableKind, nodeSettings, paramNumber, type SettingField } from './model';
import type { CurrentItem } from './state';

export interface InspectorProps {
  doc: CanvasDocument;
  current: CurrentItem;
  selectedCount: number;
  busy: boolean;
  inputLabel: string;
  onAddFirst: () => void;
  onParam: (id: string, key: string, value: string) => void;
  onSetting: (id: string, field: SettingField, value: string) => void;
  onPickImage: (id: string, mask: boolean) => void;
  onRunFrom: (id: string) => void;
  onPaintMask: (id: string) => void;
  onApplyVersion: (id: string, entry: Record<string, unknown>) => void;
  onDeleteNode: (id: string) => void;
  onDeleteEdge: (id: string) => void;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

interface DraftProps {
  label?: string;
  ariaLabel?: string;
  value: string;
  multiline?: boolean;
  placeholder?: string;
  onCommit: (value: string) => void;
}

function DraftField({ label, ariaLabel, value, multiline, placeholder, onCommit }: DraftProps) {
  const [draft, setDraft] = useState(value);
  const [seen, setSeen] = useState(value);
  // A new stored value (undo, another node) replaces the draft.
  if (seen !== value) {
    setSeen(value);
    setDraft(value);
  }
  const commit = () => {
    if (draft !== value) onCommit(draft);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter') return;
    if (!multiline || e.ctrlKey || e.metaKey) {
      e.preventDefault();
      commit();
    }
  };
  const common = {
    value: draft,
    placeholder,
    'aria-label': ariaLabel ?? label,
    onChange: (e: { target: { value: string } }) => setDraft(e.target.value),
    onBlur: commit,
    onKeyDown: onKey,
    className: 'marlix-input',
  };
  return (
    <label className="marlix-canvas-field">
      {label && <span className="marlix-canvas-field-label">{label}</span>}
      {multiline ? <textarea rows={4} {...common} /> : <input type="text" {...common} />}
    </label>
  );
}

const VIDEO_MODELS = ['sd2-720p-fast', 'sd2-720p', 'sd2-1080p-fast', 'sd2-1080p', 'sd2-1080p-zt'];
const VIDEO_RATIOS = ['16:9', '9:16', '1:1'];

function Versions({ node, busy, onApply }: { node: CanvasNode; busy: boolean; onApply: (e: Record<string, unknown>) => void }) {
  const history = node.params?.result_history;
  const entries = Array.isArray(history)
    ? (history.filter((e) => e && typeof e === 'object' && !Array.isArray(e)) as Record<string, unknown>[])
    : [];
  if (!entries.length) return null;
  return (
    <div className="marlix-canvas-versions">
      <div className="marlix-canvas-section">结果版本 · {entries.length}</div>
      {entries
        .map((entry, k) => ({ entry, k }))
        .reverse()
        .map(({ entry, k }) => {
          const cost = paramNumber(entry.credits_cost);
          return (
            <button key={k} type="button" className="marlix-canvas-version" disabled={busy} onClick={() => onApply(entry)}>
              <span>{text(entry.run_at) || `版本 ${k + 1}`}</span>
              <span>{cost !== null ? `${cost.toFixed(2)} 积分` : '设为当前'}</span>
            </button>
          );
        })}
    </div>
  );
}

function GenerationEditors({ node, p }: { node: CanvasNode; p: InspectorProps }) {
  const params = node.params ?? {};
  const settings = nodeSettings(params);
  const special = node.kind === 'official_special';
  const modelOptions = variantOptions(settings.backend).map((v) => ({
    value: buildModelId(settings.backend, v.value, settings.aspectRatio, settings.size),
    label: v.label,
  }));
  if (settings.customModel) modelOptions.push({ value: settings.model, label: `自定义：${settings.model}` });
  return (
    <>
      <label className="marlix-canvas-field">
        <span className="marlix-canvas-field-label">生图后端</span>
        <SelectMenu
          ariaLabel="选择生图后端"
          value={settings.backend}
          options={enabledBackendOptions}
          onChange={(v) => p.onSetting(node.id, 'backend', v)}
        />
      </label>
      {!special && (
        <DraftField
          label="提示词"
          multiline
          placeholder="描述要生成的画面"
          value={text(params.prompt)}
          onCommit={(v) => p.onParam(node.id, 'prompt', v)}
        />
      )}
      <label className="marlix-canvas-field">
        <span className="marlix-canvas-field-label">模型</span>
        <SelectMenu ariaLabel="选择模型" value={settings.model} options={modelOptions} onChange={(v) => p.onSetting(node.id, 'model', v)} />
      </label>
      {!special && (
        <label className="marlix-canvas-field">
          <span className="marlix-canvas-field-label">宽高比</span>
          <SelectMenu
            ariaLabel="选择宽高比"
            value={settings.aspectRatio}
            options={ratioOptions(settings.backend, settings.variant)}
            onChange={(v) => p.onSetting(node.id, 'aspect_ratio', v)}
          />
        </label>
      )}
      <label className="marlix-canvas-field">
        <span className="marlix-canvas-field-label">尺寸</span>
        <SelectMenu
          ariaLabel="选择尺寸"
          value={settings.size}
          options={sizeOptions(settings.backend, settings.variant)}
          onChange={(v) => p.onSetting(node.id, 'size', v)}
        />
      </label>
      {settings.customModel && (
        <div className="marlix-canvas-note">
          当前模型串为旧画布文档的自定义值（{settings.model}），已保留并可直接运行； 从上方下拉选择即可切换回标准模型。
        </div>
      )}
      {!special && (
        <div className="marlix-canvas-note">参考图按端口 1 → 4 排序。局部重绘按主图 → 参考图 → 蒙版提交；未接的参考端口会跳过。</div>
      )}
    </>
  );
}

function VideoEditors({ node, p }: { node: CanvasNode; p: InspectorProps }) {
  const params = node.params ?? {};
  const opts = (list: string[]) => list.map((v) => ({ value: v, label: v }));
  return (
    <>
      <DraftField label="提示词" multiline value={text(params.prompt)} onCommit={(v) => p.onParam(node.id, 'prompt', v)} />
      <SelectMenu
        ariaLabel="视频模型"
        value={text(params.model) || 'sd2-720p-fast'}
        options={opts(VIDEO_MODELS)}
        onChange={(v) => p.onParam(node.id, 'model', v)}
      />
      <SelectMenu
        ariaLabel="视频比例"
        value={text(params.aspect_ratio) || '16:9'}
        options={opts(VIDEO_RATIOS)}
        onChange={(v) => p.onParam(node.id, 'aspect_ratio', v)}
      />
      <DraftField
        label="时长（1–15 秒）"
        value={params.duration === undefined ? '5' : text(params.duration)}
        onCommit={(v) => p.onParam(node.id, 'duration', v)}
      />
      <SelectMenu
        ariaLabel="视频音效"
        value={text(params.enable_sound) || 'false'}
        options={[
          { value: 'false', label: '不生成音效' },
          { value: 'true', label: '生成音效' },
        ]}
        onChange={(v) => p.onParam(node.id, 'enable_sound', v)}
      />
      <div className="marlix-canvas-note">连接图片后自动使用图生视频，按主图、参考 1–4 的顺序提交。</div>
    </>
  );
}

export function Inspector(p: InspectorProps) {
  const { doc, current } = p;
  const node = current?.type === 'node' ? doc.nodes.find((n) => n.id === current.id) : undefined;
  const edge = current?.type === 'edge' ? doc.edges.find((e) => e.id === current.id) : undefined;
  let body;
  if (edge) {
    body = (
      <>
        <div className="marlix-canvas-heading">连线</div>
        <div className="marlix-canvas-line">
          {edge.from.node}.{edge.from.port} → {edge.to.node}.{edge.to.port}
        </div>
        <button type="button" className="marlix-button marlix-button-danger" onClick={() => p.onDeleteEdge(edge.id)}>
          删除连线
        </button>
      </>
    );
  } else if (node) {
    const params = node.params ?? {};
    const label = canvasNodeKindLabel(node.kind);
    const resultPath = text(params.result_path);
    const isVideo = node.kind === 'video_generation' || params.media_kind === 'video';
    body = (
      <div key={node.id} className="marlix-canvas-inspector-node">
        <div className="marlix-canvas-heading">{text(params.title) || label}</div>
        {p.selectedCount > 1 && (
          <div className="marlix-canvas-note">已选中 {p.selectedCount} 个节点，可一起拖动、复制或删除。下方编辑当前节点。</div>
        )}
        {resultPath && !isVideo && (
          <button
            type="button"
            className="marlix-button"
            onClick={() => window.dispatchEvent(new CustomEvent(SINGLE_FRAME_IMPORT_EVENT, { detail: { path: resultPath } }))}
          >
            在单帧中继续编辑
          </button>
        )}
        <div className="marlix-canvas-line">
          类型：{label} · id：{node.id}
        </div>
        <DraftField label="节点标题" placeholder={label} value={text(params.title)} onCommit={(v) => p.onParam(node.id, 'title', v)} />
        {node.kind === 'text' && (
          <DraftField
            label="文本内容"
            multiline
            placeholder="输入文本"
            value={text(params.text)}
            onCommit={(v) => p.onParam(node.id, 'text', v)}
          />
        )}
        {(node.kind === 'image_input' || node.kind === 'mask_input') && (
          <>
            <button type="button" className="marlix-button" onClick={() => p.onPickImage(node.id, node.kind === 'mask_input')}>
              选择图片
            </button>
            <DraftField label={p.inputLabel} value={text(params.src)} onCommit={(v) => p.onParam(node.id, 'src', v)} />
            {node.kind === 'mask_input' && (
              <div className="marlix-canvas-note">上传与主图同尺寸的 PNG，透明区域重绘，其余区域保护。</div>
            )}
          </>
        )}
        {isRunnableKind(node.kind) && (
          <>
            <button type="button" className="marlix-button marlix-button-primary" disabled={p.busy} onClick={() => p.onRunFrom(node.id)}>
              运行此节点及下游
            </button>
            {node.kind === 'inpaint' && (
              <button type="button" className="marlix-button" onClick={() => p.onPaintMask(node.id)}>
                在主图上绘制蒙版
              </button>
            )}
            {node.kind === 'official_special' && (
              <div className="marlix-canvas-note">
                服装精修：清理褶皱和背景，保留衣物结构。需要一张主图，输出为 1:1。内部提示词由服务端维护；Pro 暂不可用。
              </div>
            )}
            {node.kind === 'video_generation' ? <VideoEditors node={node} p={p} /> : <GenerationEditors node={node} p={p} />}
            <Versions node={node} busy={p.busy} onApply={(e) => p.onApplyVersion(node.id, e)} />
          </>
        )}
        {node.kind === 'result' && <div className="marlix-canvas-note">结果节点由生成任务写入，无需手动配置参数。</div>}
        <button type="button" className="marlix-button marlix-button-danger" onClick={() => p.onDeleteNode(node.id)}>
          删除节点
        </button>
      </div>
    );
  } else {
    body = (
      <>
        <div className="marlix-canvas-kicker">准备开始</div>
        <div className="marlix-canvas-heading">选择一个节点</div>
        <div className="marlix-canvas-note">在画布上选择输入、生成或结果节点，参数会显示在这里。</div>
        <button type="button" className="marlix-canvas-callout" onClick={p.onAddFirst}>
          <strong>添加第一个节点</strong>
          <span>从文本或图片输入开始</span>
        </button>
        <div className="marlix-canvas-section">SHORTCUTS</div>
        <dl className="marlix-canvas-shortcuts">
          <dt>平移画布</dt>
          <dd>Space + 拖动</dd>
          <dt>多选节点</dt>
          <dd>Shift + 点击</dd>
          <dt>适应视野</dt>
          <dd>F</dd>
        </dl>
      </>
    );
  }
  return (
    <aside className="marlix-canvas-inspector" aria-label="INSPECTOR" inert={p.busy}>
      <div className="marlix-canvas-eyebrow">INSPECTOR</div>
      {body}
    </aside>
  );
}
