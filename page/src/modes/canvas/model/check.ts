// The page's check of a whole document, run before it loads, imports or saves one. It gives the first problem
// as the message the user reads; the core checks again by its own rules on every store and run.
import { isBlank } from './blank';
import { canvasPortKind, hasCanvasInput, hasCanvasOutput, isCanvasNodeKind } from './ports';

// The tag is repeated here (not imported from ./document) so the two modules do not import each other.
const FORMAT_TAG = 'marlix-canvas.v0';

type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function finite(v: unknown): boolean {
  return typeof v === 'number' && Number.isFinite(v);
}

function positiveFinite(v: unknown): boolean {
  return finite(v) && (v as number) > 0;
}

function nodeProblem(node: unknown): string | null {
  if (!isObject(node) || typeof node.id !== 'string' || !isObject(node.params)) return '节点格式或位置无效';
  const position = node.position;
  if (!isObject(position) || !finite(position.x) || !finite(position.y)) return '节点格式或位置无效';
  const size = node.size;
  if (size !== undefined && size !== null) {
    if (!isObject(size) || !positiveFinite(size.width) || !positiveFinite(size.height)) return '节点尺寸无效';
  }
  if (isBlank(node.id)) return '节点 id 不能为空';
  if (!isCanvasNodeKind(node.kind)) return `未知节点类型: ${String(node.kind)}`;
  return null;
}

function endpoint(v: unknown): { node: string; port: string } | null {
  if (!isObject(v)) return null;
  return { node: String(v.node), port: String(v.port) };
}

/** None when the document is sound, else the first problem. */
export function checkCanvasDocument(doc: unknown): string | null {
  if (
    !isObject(doc) ||
    typeof doc.id !== 'string' ||
    typeof doc.title !== 'string' ||
    !Array.isArray(doc.nodes) ||
    !Array.isArray(doc.edges)
  ) {
    return '画布文档缺少有效的 id、标题、节点或连线';
  }
  if (doc.v !== FORMAT_TAG) return `不支持的画布文档版本: ${String(doc.v)}（当前支持 ${FORMAT_TAG}）`;
  if (isBlank(doc.id)) return '画布文档 id 不能为空';

  const kinds = new Map<string, string>();
  const order = new Map<string, number>();
  for (const node of doc.nodes as unknown[]) {
    const problem = nodeProblem(node);
    if (problem) return problem;
    const { id, kind } = node as { id: string; kind: string };
    if (kinds.has(id)) return `节点 id 重复: ${id}`;
    kinds.set(id, kind);
    order.set(id, order.size);
  }

  const edgeIds = new Set<string>();
  const takenInputs = new Set<string>();
  const successors: number[][] = Array.from({ length: order.size }, () => []);
  for (const edge of doc.edges as unknown[]) {
    if (!isObject(edge) || typeof edge.id !== 'string') return '连线格式无效';
    const from = endpoint(edge.from);
    const to = endpoint(edge.to);
    if (!from || !to) return '连线格式无效';
    const id = edge.id;
    if (isBlank(id)) return '连线 id 不能为空';
    if (edgeIds.has(id)) return `连线 id 重复: ${id}`;
    edgeIds.add(id);
    const fromKind = kinds.get(from.node);
    if (fromKind === undefined) return `连线 ${id} 起点节点不存在: ${from.node}`;
    const toKind = kinds.get(to.node);
    if (toKind === undefined) return `连线 ${id} 终点节点不存在: ${to.node}`;
    if (!hasCanvasOutput(fromKind, from.port)) return `连线 ${id} 起点端口无效: ${from.node}.${from.port}`;
    if (!hasCanvasInput(toKind, to.port)) return `连线 ${id} 终点端口无效: ${to.node}.${to.port}`;
    const out = canvasPortKind(fromKind, from.port) ?? '';
    const into = canvasPortKind(toKind, to.port) ?? '';
    if (out !== into) return `连线 ${id} 端口类型不匹配: ${out} -> ${into}`;
    // A result node shows one result, image or video: all its inputs count as one.
    const input = toKind === 'result' ? `${to.node}\u0000` : `${to.node}\u0000${to.port}`;
    if (takenInputs.has(input)) return `输入端口被重复连线: ${to.node}.${to.port}`;
    takenInputs.add(input);
    successors[order.get(from.node)!].push(order.get(to.node)!);
  }

  const start = findCycleStart(successors);
  if (start !== null) return `画布连线存在环（以节点 ${(doc.nodes[start] as { id: string }).id} 为起点）`;
  return null;
}

/**
 * The first node (in document order) from which a cycle can be reached, or null. An explicit stack, so that a
 * chain as long as the node list does not exhaust the call stack.
 */
export function findCycleStart(successors: readonly (readonly number[])[]): number | null {
  const UNVISITED = 0;
  const ON_PATH = 1;
  const FINISHED = 2;
  const marks = new Uint8Array(successors.length);
  const stackNode: number[] = [];
  const stackNext: number[] = [];
  for (let start = 0; start < successors.length; start += 1) {
    if (marks[start] === FINISHED) continue;
    marks[start] = ON_PATH;
    stackNode.push(start);
    stackNext.push(0);
    while (stackNode.length) {
      const top = stackNode.length - 1;
      const node = stackNode[top];
      const next = successors[node];
      if (stackNext[top] === next.length) {
        marks[node] = FINISHED;
        stackNode.pop();
        stackNext.pop();
        continue;
      }
      const to = next[stackNext[top]++];
      if (marks[to] === ON_PATH) return start;
      if (marks[to] === UNVISITED) {
        marks[to] = ON_PATH;
        stackNode.push(to);
        stackNext.push(0);
      }
    }
  }
  return null;
}
