// One node on the graph: a card in its kind's accent with a dot per port, its title, run state, result preview
// and a one-line summary. Memoised on the node record, so a drag or a pan redraws only the cards that changed.
import { memo, useContext } from 'react';
import { Handle, Position, useStore, type Node, type NodeProps } from '@xyflow/react';
import { Check, LoaderCircle, Play, X } from 'lucide-react';
import type { CanvasNode } from '../ipc/records';
import { PathPreviewImage } from '../previews/PreviewImages';
import { useVideoSource } from './video-source';
import { CanvasViewContext } from './view-context';
import { FAR_ZOOM, isVideoResult, kindAccent, portColour } from './look';
import { canvasNodeKindLabel, canvasNodePorts, canvasPortKind, isRunnableKind, nodeBox } from './model';

export interface CardData extends Record<string, unknown> {
  node: CanvasNode;
  running: boolean;
}

export type CardNode = Node<CardData, 'canvas'>;

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function summaryOf(node: CanvasNode): { line: string; failed: boolean } {
  const p = node.params ?? {};
  if (p.run_status === 'failed') return { line: text(p.run_error) || '运行失败', failed: true };
  let line: string;
  if (node.kind === 'text') line = text(p.text);
  else if (node.kind === 'image_input' || node.kind === 'mask_input') line = text(p.src);
  else if (node.kind === 'official_special') line = '服装精修 · 受控黑盒';
  else line = text(p.prompt) || text(p.model);
  return { line: line || '未配置参数', failed: false };
}

function VideoPreview({ path }: { path: string }) {
  const { platform } = useContext(CanvasViewContext);
  const src = useVideoSource(path, platform.assetAddress);
  if (!src) return <div className="marlix-canvas-preview" aria-label="生成结果" />;
  return <video className="marlix-canvas-preview" src={src} controls preload="metadata" aria-label="生成结果" />;
}

export function ResultPreview({ kind, params, path }: { kind: string; params?: Record<string, unknown>; path: string }) {
  if (isVideoResult(kind, params, path)) return <VideoPreview path={path} />;
  if (/^https?:\/\//i.test(path)) return <img className="marlix-canvas-preview" src={path} alt="生成结果" />;
  return <PathPreviewImage className="marlix-canvas-preview" path={path} alt="生成结果" />;
}

// Far out, a card is a few pixels tall: the graph then carries `is-far` and the stylesheet hides what cannot be read
// or pressed there (port names, run button, summary). Both forms are the same elements, so crossing that zoom
// changes one class instead of rebuilding every card in view. A preview is the one part left out far out, so that a
// fitted view of thousands of results does not load every picture.
const isFar = (s: { transform: [number, number, number] }) => s.transform[2] < FAR_ZOOM;

function CardPreview({ kind, params, path }: { kind: string; params?: Record<string, unknown>; path: string }) {
  const far = useStore(isFar);
  return far ? null : <ResultPreview kind={kind} params={params} path={path} />;
}

function NodeCardView({ data, selected }: NodeProps<CardNode>) {
  const { node, running } = data;
  const { runNode } = useContext(CanvasViewContext);
  const ports = canvasNodePorts(node.kind);
  const box = nodeBox(node);
  const accent = kindAccent(node.kind);
  const status = node.params?.run_status;
  const result = text(node.params?.result_path) || text(node.params?.result_url);
  const { line, failed } = summaryOf(node);
  const handles = (
    <>
      {ports.inputs.map((p, n) => (
        <Handle
          key={`in-${p}`}
          id={p}
          type="target"
          position={Position.Left}
          style={{ top: 48 + 24 * n, background: portColour(canvasPortKind(node.kind, p)) }}
        />
      ))}
      {ports.outputs.map((p, n) => (
        <Handle
          key={`out-${p}`}
          id={p}
          type="source"
          position={Position.Right}
          style={{ top: 48 + 24 * n, background: portColour(canvasPortKind(node.kind, p)) }}
        />
      ))}
    </>
  );
  const statusMark =
    status === 'running' ? (
      <LoaderCircle size={14} className="marlix-spin" aria-label="运行中" />
    ) : status === 'succeeded' ? (
      <Check size={14} className="marlix-canvas-ok" aria-label="已完成" />
    ) : status === 'failed' ? (
      <X size={14} className="marlix-canvas-bad" aria-label="运行失败" />
    ) : null;
  return (
    <div
      className={`marlix-canvas-node${selected ? ' is-selected' : ''}`}
      style={{ width: box.width, minHeight: box.height, borderColor: accent, ['--node-accent' as string]: accent }}
      data-node-id={node.id}
      data-kind={node.kind}
    >
      <div className="marlix-canvas-node-head">
        <span className="marlix-canvas-node-kind" style={{ color: accent }}>
          {canvasNodeKindLabel(node.kind)}
        </span>
        <span className="marlix-canvas-node-title" title={text(node.params?.title) || node.id}>
          {text(node.params?.title) || node.id}
        </span>
        {statusMark}
        {isRunnableKind(node.kind) && (
          <button
            type="button"
            className="marlix-canvas-node-run nodrag"
            aria-label="运行节点"
            title="运行节点"
            onClick={() => void runNode(node.id)}
          >
            {running ? <LoaderCircle size={13} className="marlix-spin" /> : <Play size={13} />}
          </button>
        )}
      </div>
      <div className="marlix-canvas-node-ports">
        <div>
          {ports.inputs.map((p) => (
            <div key={p} className="marlix-canvas-port-name">
              {p}
            </div>
          ))}
        </div>
        <div className="marlix-canvas-port-out">
          {ports.outputs.map((p) => (
            <div key={p} className="marlix-canvas-port-name">
              {p}
            </div>
          ))}
        </div>
      </div>
      {handles}
      {result && <CardPreview kind={node.kind} params={node.params} path={result} />}
      <div className={`marlix-canvas-node-summary${failed ? ' is-failed' : ''}`} title={line}>
        {line}
      </div>
    </div>
  );
}

export const NodeCard = memo(NodeCardView);
