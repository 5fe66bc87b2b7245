// Every change the canvas mode makes to a document, as pure functions from a document to the next one, so that
// the mode's reducer only decides when they happen and the tables of cases can test them without a screen.
import type { CanvasDocument, CanvasEdge, CanvasNode, CanvasNodeKind, CanvasPoint } from '../../../ipc/records';
import { createCanvasDocument } from './document';
import { canvasRandomChars, makeCanvasId } from './ids';
import { CanvasNumber } from './json';
import { canvasNodePorts, canvasPortKind } from './ports';

type Params = Record<string, unknown>;

export interface Endpoints {
  source: string;
  sourcePort: string;
  target: string;
  targetPort: string;
}

export interface Clipboard {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

/**
 * A deep copy of free-form params; kept numbers are immutable and shared. The mode itself never changes a record
 * in place (every edit makes new ones), so the clipboard and pasted nodes share what they did not change.
 */
export function copyValue<T>(value: T): T {
  if (value === null || typeof value !== 'object' || value instanceof CanvasNumber) return value;
  if (Array.isArray(value)) return value.map(copyValue) as T;
  const out: Params = {};
  for (const key of Object.keys(value)) {
    Object.defineProperty(out, key, {
      value: copyValue((value as Params)[key]),
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return out as T;
}

function idsOf(doc: CanvasDocument): Set<string> {
  const taken = new Set<string>();
  for (const n of doc.nodes) taken.add(n.id);
  for (const e of doc.edges) taken.add(e.id);
  return taken;
}

/** Makes an id with the prefix that neither a node nor an edge of the document (nor `taken`) carries yet. */
export function newId(prefix: string, taken: Set<string>): string {
  const id = makeCanvasId(prefix, taken);
  taken.add(id);
  return id;
}

export function defaultParams(kind: string): Params {
  if (kind === 'video_generation') return { model: 'sd2-720p-fast', aspect_ratio: '16:9', duration: '5' };
  if (kind === 'official_special') return { official_special_id: 'marlix_apparel_refine', aspect_ratio: '1:1' };
  return {};
}

// ---- Connections ----

function canReach(edges: readonly CanvasEdge[], from: string, to: string): boolean {
  const next = new Map<string, string[]>();
  for (const e of edges) {
    const list = next.get(e.from.node);
    if (list) list.push(e.to.node);
    else next.set(e.from.node, [e.to.node]);
  }
  const seen = new Set([from]);
  const stack = [from];
  while (stack.length) {
    const at = stack.pop()!;
    if (at === to) return true;
    for (const n of next.get(at) ?? []) {
      if (!seen.has(n)) {
        seen.add(n);
        stack.push(n);
      }
    }
  }
  return false;
}

/** Why the view refuses a connection between two ports, or null when it accepts it. */
export function connectionRefusal(doc: CanvasDocument, c: Endpoints): string | null {
  const source = doc.nodes.find((n) => n.id === c.source);
  const target = doc.nodes.find((n) => n.id === c.target);
  if (!source || !target) return '连接缺少有效的节点或端口';
  if (source.id === target.id) return '不能连接节点自身';
  const out = canvasPortKind(source.kind, c.sourcePort);
  const into = canvasPortKind(target.kind, c.targetPort);
  if (!out || out !== into) return `端口类型不匹配：${out ?? '未知'} → ${into ?? '未知'}`;
  if (canReach(doc.edges, target.id, source.id)) return '连线会形成环，无法创建';
  return null;
}

export type EditResult = { ok: true; doc: CanvasDocument; notice: string; id: string } | { ok: false; error: string };

export function connectPorts(doc: CanvasDocument, c: Endpoints): EditResult {
  const source = doc.nodes.find((n) => n.id === c.source);
  const target = doc.nodes.find((n) => n.id === c.target);
  const out = source ? canvasPortKind(source.kind, c.sourcePort) : null;
  const into = target ? canvasPortKind(target.kind, c.targetPort) : null;
  if (
    !source ||
    !target ||
    !canvasNodePorts(source.kind).outputs.includes(c.sourcePort) ||
    !canvasNodePorts(target.kind).inputs.includes(c.targetPort)
  ) {
    return { ok: false, error: '连接缺少有效的节点或端口' };
  }
  if (!out || out !== into) return { ok: false, error: `端口类型不匹配：${out ?? '未知'} → ${into ?? '未知'}` };
  if (source.id === target.id || canReach(doc.edges, target.id, source.id)) {
    return { ok: false, error: '连线会形成环，无法创建' };
  }
  if (target.kind === 'result' && doc.edges.some((e) => e.to.node === target.id && e.to.port !== c.targetPort)) {
    return { ok: false, error: '每个输出节点只接收一种结果，请另建输出节点' };
  }
  const kept = doc.edges.filter((e) => !(e.to.node === target.id && e.to.port === c.targetPort));
  const id = newId('edge', idsOf(doc));
  const edge: CanvasEdge = { id, from: { node: source.id, port: c.sourcePort }, to: { node: target.id, port: c.targetPort } };
  return {
    ok: true,
    doc: { ...doc, edges: [...kept, edge] },
    notice: kept.length < doc.edges.length ? '已替换输入端口的连接' : '已创建连线',
    id,
  };
}

// ---- Adding ----

/**
 * Where a node added without a point goes: around the view's centre, spread over a 3 × 3 pattern. The spread is
 * measured on the screen (`unit`: document units per screen pixel), so that at any zoom it stays in view.
 */
export function spreadPosition(centre: CanvasPoint, nodeCount: number, unit = 1): CanvasPoint {
  const k = nodeCount % 9;
  const u = Number.isFinite(unit) && unit > 0 ? unit : 1;
  return {
    x: centre.x - 90 + ((k % 3) - 1) * 230 * u,
    y: centre.y - 55 + ((Math.floor(k / 3) % 3) - 1) * 200 * u,
  };
}

export interface PendingSource {
  node: string;
  port: string;
}

export function addNode(
  doc: CanvasDocument,
  kind: string,
  position: CanvasPoint,
  pending?: PendingSource | null,
): { doc: CanvasDocument; id: string } {
  const taken = idsOf(doc);
  const id = newId(kind, taken);
  const node: CanvasNode = { id, kind: kind as CanvasNodeKind, params: defaultParams(kind), position };
  let edges = doc.edges;
  const source = pending ? doc.nodes.find((n) => n.id === pending.node) : undefined;
  if (pending && source) {
    const dataKind = canvasPortKind(source.kind, pending.port);
    const port = canvasNodePorts(kind).inputs.find((p) => dataKind && canvasPortKind(kind, p) === dataKind);
    if (port) {
      edges = [
        ...edges,
        { id: newId('edge', taken), from: { node: source.id, port: pending.port }, to: { node: id, port } },
      ];
    }
  }
  return { doc: { ...doc, nodes: [...doc.nodes, node], edges }, id };
}

export type StarterTemplate = 'image' | 'retouch' | 'video';

export function addStarter(doc: CanvasDocument, template: StarterTemplate): { doc: CanvasDocument; mainId: string } {
  const p = makeCanvasId(`starter-${template}`, idsOf(doc));
  const nid = (kind: string) => `${p}-${kind}-${canvasRandomChars(5)}`;
  const mainKind = template === 'retouch' ? 'inpaint' : template === 'video' ? 'video_generation' : 'text_to_image';
  const text: CanvasNode = {
    id: nid('text'),
    kind: 'text',
    position: { x: 80, y: 130 },
    params: { title: '画面描述', text: template === 'video' ? '一段有明确镜头运动的短片' : '一张有主体、光线和材质的画面' },
  };
  const image: CanvasNode = { id: nid('image_input'), kind: 'image_input', position: { x: 80, y: 370 }, params: { title: '参考图片' } };
  const mask: CanvasNode | null =
    template === 'retouch'
      ? { id: nid('mask_input'), kind: 'mask_input', position: { x: 80, y: 610 }, params: { title: '绘制蒙版' } }
      : null;
  const mainParams: Params =
    template === 'retouch'
      ? { title: '局部重绘', prompt: '保留主体结构，优化选区细节' }
      : template === 'video'
        ? { title: '视频生成', ...defaultParams('video_generation') }
        : { title: '图片生成', prompt: '一张有主体、光线和材质的画面' };
  const main: CanvasNode = { id: nid(mainKind), kind: mainKind, position: { x: 410, y: 260 }, params: mainParams };
  const result: CanvasNode = { id: nid('result'), kind: 'result', position: { x: 760, y: 260 }, params: { title: '输出结果' } };
  const out = template === 'video' ? 'video' : 'image';
  const edges: CanvasEdge[] = [
    { id: `${p}-prompt`, from: { node: text.id, port: 'text' }, to: { node: main.id, port: 'prompt' } },
    {
      id: `${p}-image`,
      from: { node: image.id, port: 'image' },
      to: { node: main.id, port: template === 'image' ? 'reference_1' : 'image' },
    },
    { id: `${p}-result`, from: { node: main.id, port: out }, to: { node: result.id, port: out } },
  ];
  if (mask) edges.push({ id: `${p}-mask`, from: { node: mask.id, port: 'mask' }, to: { node: main.id, port: 'mask' } });
  const nodes = mask ? [text, image, mask, main, result] : [text, image, main, result];
  return { doc: { ...doc, nodes: [...doc.nodes, ...nodes], edges: [...doc.edges, ...edges] }, mainId: main.id };
}

// ---- Clipboard ----

export function copySelection(doc: CanvasDocument, selected: readonly string[]): Clipboard | null {
  const ids = new Set(selected);
  const nodes = doc.nodes.filter((n) => ids.has(n.id));
  if (!nodes.length) return null;
  return { nodes, edges: doc.edges.filter((e) => ids.has(e.from.node) && ids.has(e.to.node)) };
}

export function pasteClipboard(
  doc: CanvasDocument,
  clip: Clipboard,
  at?: CanvasPoint | null,
): { doc: CanvasDocument; clip: Clipboard; ids: string[] } {
  const taken = idsOf(doc);
  let minX = Infinity;
  let minY = Infinity;
  for (const n of clip.nodes) {
    minX = Math.min(minX, n.position.x);
    minY = Math.min(minY, n.position.y);
  }
  const dx = at ? at.x - minX : 40;
  const dy = at ? at.y - minY : 40;
  const mapped = new Map<string, string>();
  const nodes = clip.nodes.map((n) => {
    const id = newId(n.kind, taken);
    mapped.set(n.id, id);
    return { ...n, id, position: { x: n.position.x + dx, y: n.position.y + dy } };
  });
  const edges = clip.edges
    .filter((e) => mapped.has(e.from.node) && mapped.has(e.to.node))
    .map((e) => ({
      id: newId('edge', taken),
      from: { node: mapped.get(e.from.node)!, port: e.from.port },
      to: { node: mapped.get(e.to.node)!, port: e.to.port },
    }));
  return {
    doc: { ...doc, nodes: [...doc.nodes, ...nodes], edges: [...doc.edges, ...edges] },
    clip: { nodes, edges },
    ids: nodes.map((n) => n.id),
  };
}

// ---- Removing and params ----

export function deleteNodes(doc: CanvasDocument, ids: readonly string[]): CanvasDocument {
  const gone = new Set(ids);
  return {
    ...doc,
    nodes: doc.nodes.filter((n) => !gone.has(n.id)),
    edges: doc.edges.filter((e) => !gone.has(e.from.node) && !gone.has(e.to.node)),
  };
}

export function deleteEdge(doc: CanvasDocument, id: string): CanvasDocument {
  return { ...doc, edges: doc.edges.filter((e) => e.id !== id) };
}

export function updateNode(doc: CanvasDocument, id: string, change: (params: Params) => Params): CanvasDocument {
  return {
    ...doc,
    nodes: doc.nodes.map((n) => (n.id === id ? { ...n, params: change(n.params ?? {}) } : n)),
  };
}

/** The document with one param set, or null when the text is the one already stored. */
export function setNodeParam(doc: CanvasDocument, id: string, key: string, value: string): CanvasDocument | null {
  const node = doc.nodes.find((n) => n.id === id);
  if (!node) return null;
  const current = node.params?.[key];
  if ((typeof current === 'string' ? current : current === undefined || current === null ? '' : String(current)) === value) {
    return null;
  }
  return updateNode(doc, id, (p) => ({ ...p, [key]: value }));
}

export function movedNodes(doc: CanvasDocument, moves: ReadonlyMap<string, CanvasPoint>): CanvasDocument {
  if (!moves.size) return doc;
  return { ...doc, nodes: doc.nodes.map((n) => (moves.has(n.id) ? { ...n, position: moves.get(n.id)! } : n)) };
}

// ---- Results, masks, media ----

export function applyResultVersion(doc: CanvasDocument, nodeId: string, entry: Params): EditResult {
  const path =
    typeof entry.result_path === 'string' && entry.result_path
      ? entry.result_path
      : typeof entry.result_url === 'string' && entry.result_url
        ? entry.result_url
        : '';
  if (!path) return { ok: false, error: '此版本没有可恢复的结果路径' };
  const targets = new Set(
    doc.edges.filter((e) => e.from.node === nodeId).map((e) => e.to.node),
  );
  const nodes = doc.nodes.map((n) => {
    if (n.id === nodeId) {
      return {
        ...n,
        params: {
          ...n.params,
          result_path: path,
          cloud_task_id: entry.cloud_task_id,
          run_at: entry.run_at,
          credits_cost: entry.credits_cost,
          run_status: 'succeeded',
        },
      };
    }
    if (targets.has(n.id) && n.kind === 'result') {
      return { ...n, params: { ...n.params, result_path: path, source_node_id: nodeId, run_status: 'succeeded' } };
    }
    return n;
  });
  return { ok: true, doc: { ...doc, nodes }, notice: '已将历史结果设为当前版本', id: nodeId };
}

/** The path of the main image feeding an inpaint node, or null. */
export function maskSourcePath(doc: CanvasDocument, nodeId: string): string | null {
  const edge = doc.edges.find((e) => e.to.node === nodeId && e.to.port === 'image');
  const feeder = edge ? doc.nodes.find((n) => n.id === edge.from.node) : undefined;
  const pick = (v: unknown) => (typeof v === 'string' && v ? v : null);
  return feeder ? (pick(feeder.params?.src) ?? pick(feeder.params?.result_path)) : null;
}

export function applyMask(doc: CanvasDocument, inpaintId: string, maskPath: string): CanvasDocument {
  const inpaint = doc.nodes.find((n) => n.id === inpaintId);
  if (!inpaint) return doc;
  const edge = doc.edges.find((e) => e.to.node === inpaintId && e.to.port === 'mask');
  if (edge && doc.nodes.some((n) => n.id === edge.from.node)) {
    return updateNode(doc, edge.from.node, (p) => ({ ...p, src: maskPath }));
  }
  const taken = idsOf(doc);
  const maskId = newId('mask', taken);
  const node: CanvasNode = {
    id: maskId,
    kind: 'mask_input',
    params: { src: maskPath },
    position: { x: inpaint.position.x - 260, y: inpaint.position.y + 200 },
  };
  const kept = doc.edges.filter((e) => !(e.to.node === inpaintId && e.to.port === 'mask'));
  return {
    ...doc,
    nodes: [...doc.nodes, node],
    edges: [...kept, { id: newId('edge', taken), from: { node: maskId, port: 'mask' }, to: { node: inpaintId, port: 'mask' } }],
  };
}

export interface MediaDetail {
  path: string;
  title?: string;
  video?: boolean;
}

export function addMedia(doc: CanvasDocument, detail: MediaDetail, at: CanvasPoint): { doc: CanvasDocument; id: string } {
  const id = newId('media', idsOf(doc));
  const title = typeof detail.title === 'string' && detail.title ? detail.title : '';
  const node: CanvasNode = detail.video
    ? { id, kind: 'result', position: at, params: { result_path: detail.path, media_kind: 'video', title: title || '视频作品' } }
    : { id, kind: 'image_input', position: at, params: { src: detail.path, title: title || '导入作品' } };
  return { doc: { ...doc, nodes: [...doc.nodes, node] }, id };
}

/** A copy of a document under a new id (import, copy, restore). */
export function withNewId(doc: CanvasDocument, title?: string): CanvasDocument {
  const fresh = createCanvasDocument(title ?? doc.title);
  return { ...copyValue(doc), id: fresh.id, title: fresh.title, created_at: '', updated_at: '' };
}

