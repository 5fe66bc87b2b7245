// One node on the graph: a card in its kind's accent with a dot per port, its title, run state, result preview
// and a one-line summary. Memoised on the node record, so a drag or a pan redraws only the cards that changed.
import { memo, useContext } from 'react';
import { Handle, Position, type Node, type NodeProps } from '@xyflow/react';
import { Check, LoaderCircle, Play, X } from 'lucide-react';
import type { CanvasNode } from '../../ipc/records';
import { PathPreviewImage } from '../../previews/PreviewImages';
import { useVideoSource } from './video-source';
import { CanvasFarContext, CanvasViewContext } from './view-context';
import { isVideoResult, kindAccent, portColour } from './look';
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

// Far out, a card is a few pixels tall: the graph then carries `is-far`, and the card leaves out what cannot be read
// or pressed there (port names, run button, summary), so that each card a pan, a zoom or a large paste brings into
// view is half the elements to build, style and lay out. Both forms are the same card element at the same size
// (those parts sit inside the card's least height), so crossing that zoom adds or drops a few children and swaps the
// port dots instead of rebuilding every card in view. A preview is left out far out, so that a fitted view of
// thousands of results does not load every picture.
function CardPreview({ kind, params, path }: { kind: string; params?: Record<string, unknown>; path: string }) {
  const far = useContext(CanvasFarContext);
  return far ? null : <ResultPreview kind={kind} params={params} path={path} />;
}

// A port dot far out: too small to press, so a plain element in the library's handle form (the view measures the
// edges' ends from it) instead of a connectable handle, which reads the view's store on every update.
function FarPort({ nodeId, port, type, top, colour }: { nodeId: string; port: string; type: 'source' | 'target'; top: number; colour: string }) {
  const side = type === 'target' ? Position.Left : Position.Right;
  return (
    <div
      className={`react-flow__handle react-flow__handle-${side} nodrag nopan ${type}`}
      data-handleid={port}
      data-nodeid={nodeId}
      data-handlepos={side}
      style={{ top, background: colour }}
    />
  );
}

function NodeCardView({ data, selected }: NodeProps<CardNode>) {
  const { node, running } = data;
  const { runNode } = useContext(CanvasViewContext);
  const far = useContext(CanvasFarContext);
  const ports = canvasNodePorts(node.kind);
  const box = nodeBox(node);
  const accent = kindAccent(node.kind);
  const status = node.params?.run_status;
  const result = text(node.params?.result_path) || text(node.params?.result_url);
  const { line, failed } = summaryOf(node);
  // One dot per port, inputs on the left then outputs on the right, at 48 + 24·n down the card.
  const dots = [
    ...ports.inputs.map((port, n) => ({ port, n, type: 'target' as const })),
    ...ports.outputs.map((port, n) => ({ port, n, type: 'source' as const })),
  ];
  const handles = dots.map(({ port, n, type }) => {
    const key = `${type === 'target' ? 'in' : 'out'}-${port}`;
    const top = 48 + 24 * n;
    const colour = portColour(canvasPortKind(node.kind, port));
    return far ? (
      <FarPort key={key} nodeId={node.id} port={port} type={type} top={top} colour={colour} />
    ) : (
      <Handle
        key={key}
        id={port}
        type={type}
        position={type === 'target' ? Position.Left : Position.Right}
        style={{ top, background: colour }}
      />
    );
  });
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
        {!far && isRunnableKind(node.kind) && (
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
      {!far && (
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
      )}
      {handles}
      {result && <CardPreview kind={node.kind} params={node.params} path={result} />}
      {!far && (
        <div className={`marlix-canvas-node-summary${failed ? ' is-failed' : ''}`} title={line}>
          {line}
        </div>
      )}
    </div>
  );
}

export const NodeCard = memo(NodeCardView);
