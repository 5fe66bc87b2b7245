import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { CanvasDocument, CanvasEdge, CanvasNode } from '../../../ipc/records';
import {
  addNode,
  addStarter,
  applyMask,
  applyResultVersion,
  canvasNodeKindLabel,
  canvasNodePorts,
  canvasPortKind,
  checkCanvasDocument,
  connectionRefusal,
  connectPorts,
  copySelection,
  createCanvasDocument,
  isBlank,
  isDownstream,
  nodeBox,
  nodeSettings,
  paramNumber,
  parseJsonKeepingNumbers,
  pasteClipboard,
  readCanvasDocument,
  spreadPosition,
  stringifyJsonKeepingNumbers,
  updateNodeSetting,
  upstreamFirstOrder,
  prepareCanvasDocumentText,
  writeCanvasDocument,
} from '.';
import { buildModelId } from '../../../tables/backends';

function node(id: string, kind: string, extra: Partial<CanvasNode> = {}): CanvasNode {
  return { id, kind: kind as CanvasNode['kind'], params: {}, position: { x: 0, y: 0 }, ...extra };
}

function edge(id: string, from: string, fromPort: string, to: string, toPort: string): CanvasEdge {
  return { id, from: { node: from, port: fromPort }, to: { node: to, port: toPort } };
}

function doc(nodes: unknown[], edges: unknown[] = [], extra: Record<string, unknown> = {}): CanvasDocument {
  return { v: 'marlix-canvas.v0', id: 'c1', title: 't', nodes, edges, ...extra } as CanvasDocument;
}

describe('ports', () => {
  it.each([
    ['text', [], ['text'], '文本'],
    ['image_input', [], ['image'], '图片输入'],
    ['text_to_image', ['prompt', 'reference_1', 'reference_2', 'reference_3', 'reference_4'], ['image'], '文生图'],
    ['inpaint', ['prompt', 'image', 'mask', 'reference_1', 'reference_2', 'reference_3', 'reference_4'], ['image'], '局部重绘'],
    ['official_special', ['image'], ['image'], '官方特调'],
    ['video_generation', ['prompt', 'image', 'reference_1', 'reference_2', 'reference_3', 'reference_4'], ['video'], '视频生成'],
    ['result', ['image', 'video'], [], '结果'],
    ['Text', [], [], 'Text'],
  ])('%s', (kind, inputs, outputs, label) => {
    expect(canvasNodePorts(kind)).toEqual({ inputs, outputs });
    expect(canvasNodeKindLabel(kind)).toBe(label);
  });

  it.each([
    ['inpaint', 'mask', 'mask'],
    ['inpaint', 'reference_4', 'image'],
    ['text_to_image', 'prompt', 'text'],
    ['text', 'text', 'text'],
    ['video_generation', 'video', 'video'],
    ['text_to_image', 'image', 'image'],
    ['official_special', 'reference_1', null],
    ['inpaint', 'reference_5', null],
    ['unknown', 'image', null],
  ])('%s.%s carries %s', (kind, port, data) => {
    expect(canvasPortKind(kind, port)).toBe(data);
  });
});

describe('isBlank follows the core, not String.prototype.trim', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['\u3000', true],
    [' \u3000\u2028\u0085', true],
    ['\u0085', true],
    ['\t\n\u000b\u000c\r\u00a0\u1680\u2000\u200a\u2029\u202f\u205f', true],
    ['\ufeff', false],
    ['\u200b', false],
    [' a ', false],
  ])('%j → %s', (text, blank) => {
    expect(isBlank(text)).toBe(blank);
  });
});

describe('checkCanvasDocument', () => {
  const t = (id: string) => node(id, 'text');
  const i2i = (id: string) => node(id, 'image_to_image');
  it.each<[string, unknown, string | null]>([
    ['sound, empty', doc([]), null],
    ['not an object', [], '画布文档缺少有效的 id、标题、节点或连线'],
    ['title missing', { v: 'marlix-canvas.v0', id: 'c', nodes: [], edges: [] }, '画布文档缺少有效的 id、标题、节点或连线'],
    ['nodes an object', doc({} as unknown as unknown[]), '画布文档缺少有效的 id、标题、节点或连线'],
    ['other version', doc([], [], { v: 'marlix-canvas.v1' }), '不支持的画布文档版本: marlix-canvas.v1（当前支持 marlix-canvas.v0）'],
    ['blank id', doc([], [], { id: '\u3000 ' }), '画布文档 id 不能为空'],
    ['U+0085 id is blank', doc([], [], { id: '\u0085' }), '画布文档 id 不能为空'],
    ['U+FEFF id is not blank', doc([], [], { id: '\ufeff' }), null],
    ['params missing', doc([{ id: 'a', kind: 'text', position: { x: 0, y: 0 } }]), '节点格式或位置无效'],
    ['position not finite', doc([node('a', 'text', { position: { x: Infinity, y: 0 } })]), '节点格式或位置无效'],
    ['size width 0', doc([node('a', 'text', { size: { width: 0, height: 100 } })]), '节点尺寸无效'],
    ['size null passes', doc([node('a', 'text', { size: null })]), null],
    ['blank node id before unknown kind', doc([node(' ', 'Text')]), '节点 id 不能为空'],
    ['unknown kind', doc([node('a', 'Text')]), '未知节点类型: Text'],
    ['duplicate node, second unknown', doc([t('a'), node('a', 'x')]), '未知节点类型: x'],
    ['duplicate node', doc([t('a'), t('a')]), '节点 id 重复: a'],
    ['edge without to', doc([t('a')], [{ id: 'e', from: { node: 'a', port: 'text' } }]), '连线格式无效'],
    ['blank edge id', doc([t('a')], [edge(' ', 'a', 'text', 'a', 'x')]), '连线 id 不能为空'],
    [
      'duplicate edge',
      doc([t('a'), i2i('b'), i2i('c')], [edge('e', 'a', 'text', 'b', 'prompt'), edge('e', 'a', 'text', 'c', 'prompt')]),
      '连线 id 重复: e',
    ],
    ['from unknown, both missing', doc([], [edge('e', 'x', 'p', 'y', 'q')]), '连线 e 起点节点不存在: x'],
    ['to unknown', doc([t('a')], [edge('e', 'a', 'text', 'y', 'q')]), '连线 e 终点节点不存在: y'],
    [
      'from port of a video node',
      doc([node('v', 'video_generation'), node('r', 'result')], [edge('e', 'v', 'image', 'r', 'image')]),
      '连线 e 起点端口无效: v.image',
    ],
    [
      'to port reference_5',
      doc([node('m', 'image_input'), node('p', 'inpaint')], [edge('e', 'm', 'image', 'p', 'reference_5')]),
      '连线 e 终点端口无效: p.reference_5',
    ],
    [
      'image into mask',
      doc([node('m', 'image_input'), node('p', 'inpaint')], [edge('e', 'm', 'image', 'p', 'mask')]),
      '连线 e 端口类型不匹配: image -> mask',
    ],
    [
      'result takes one edge, image or video',
      doc(
        [node('m', 'image_input'), node('v', 'video_generation'), node('r', 'result')],
        [edge('e1', 'm', 'image', 'r', 'image'), edge('e2', 'v', 'video', 'r', 'video')],
      ),
      '输入端口被重复连线: r.video',
    ],
    [
      'two reference ports pass',
      doc(
        [node('m', 'image_input'), node('p', 'inpaint')],
        [edge('e1', 'm', 'image', 'p', 'reference_1'), edge('e2', 'm', 'image', 'p', 'reference_2')],
      ),
      null,
    ],
    ['text into image_to_image prompt', doc([t('a'), i2i('b')], [edge('e', 'a', 'text', 'b', 'prompt')]), null],
    ['self loop', doc([i2i('a')], [edge('e', 'a', 'image', 'a', 'image')]), '画布连线存在环（以节点 a 为起点）'],
    [
      'cycle named by the first node reaching it',
      doc(
        [i2i('a'), i2i('b'), i2i('c')],
        [edge('e1', 'a', 'image', 'b', 'image'), edge('e2', 'b', 'image', 'c', 'image'), edge('e3', 'c', 'image', 'b', 'reference_1')],
      ),
      '画布连线存在环（以节点 a 为起点）',
    ],
  ])('%s', (_name, value, message) => {
    expect(checkCanvasDocument(value)).toBe(message);
  });

  it('walks a chain of 100,000 nodes and finds the cycle closing it', () => {
    const n = 100_000;
    const nodes = Array.from({ length: n }, (_, k) => node(`n${k}`, 'image_to_image'));
    const edges = Array.from({ length: n - 1 }, (_, k) => edge(`e${k}`, `n${k}`, 'image', `n${k + 1}`, 'image'));
    expect(checkCanvasDocument(doc(nodes, edges))).toBeNull();
    edges.push(edge('back', `n${n - 1}`, 'image', 'n0', 'reference_1'));
    expect(checkCanvasDocument(doc(nodes, edges))).toBe('画布连线存在环（以节点 n0 为起点）');
    expect(upstreamFirstOrder(doc(nodes, edges.slice(0, -1)))).toHaveLength(n);
    // A large input: a loaded machine may take many times the default time limit.
  }, 60_000);
});

describe('documents as text', () => {
  const fixture = readFileSync(resolve(import.meta.dirname, '../../../../../tests/fixtures/canvas/every-field.json'), 'utf8');

  // The stored text in compact form, with positions and sizes as JavaScript writes floats; the core reads both
  // forms as the same 64-bit float and writes them back as stored.
  function compactStored(text: string): string {
    const compact = stringifyJsonKeepingNumbers(parseJsonKeepingNumbers(text));
    return compact.replace(/"(x|y|width|height)":(-?\d+)\.0(?=[,}])/g, '"$1":$2');
  }

  it('opening and saving keeps every params number, key and text as stored', () => {
    const read = readCanvasDocument(fixture);
    if (!read.ok) throw new Error(read.message);
    expect(writeCanvasDocument(read.doc)).toBe(compactStored(fixture));
    const written = writeCanvasDocument(read.doc);
    for (const form of ['"a_float":2.0', '"big":9007199254740993', '-0.0', '1e+300', '"credits_cost":12.0', '"a":3.0']) {
      expect(written).toContain(form);
    }
    expect(paramNumber(read.doc.nodes[0].params!.a_float)).toBe(2);
  });

  it('writes an edited document anew where it changed and as before elsewhere', () => {
    const read = readCanvasDocument(fixture);
    if (!read.ok) throw new Error(read.message);
    const before = writeCanvasDocument(read.doc);
    const [first, ...rest] = read.doc.nodes;
    const edited = { ...read.doc, title: '改', nodes: [{ ...first, params: { ...first.params, prompt: '新' } }, ...rest] };
    const written = writeCanvasDocument(edited);
    expect(written).toBe(stringifyJsonKeepingNumbers(edited));
    expect(written).not.toBe(before);
    expect(writeCanvasDocument(read.doc)).toBe(before);
    // Texts written ahead a step at a time (three records per step here) are the ones the save writes.
    const fresh = readCanvasDocument(fixture);
    if (!fresh.ok) throw new Error(fresh.message);
    let steps = 0;
    for (;;) {
      let left = 3;
      steps += 1;
      if (prepareCanvasDocumentText(fresh.doc, () => left-- > 0)) break;
    }
    expect(steps).toBe(Math.ceil((fresh.doc.nodes.length + fresh.doc.edges.length) / 3));
    expect(writeCanvasDocument(fresh.doc)).toBe(before);
  });

  it('keeps a __proto__ key as a member', () => {
    const value = parseJsonKeepingNumbers('{"__proto__":{"x":1},"a":1}') as Record<string, unknown>;
    expect(Object.keys(value)).toEqual(['__proto__', 'a']);
    expect(stringifyJsonKeepingNumbers(value)).toBe('{"__proto__":{"x":1},"a":1}');
  });

  it.each([
    ['{"a":1', true],
    ['{"a":1} x', true],
    ['[1,]', true],
    ['"\u0001"', true],
    [' {"v":"marlix-canvas.v0","id":"c","title":"","nodes":[{"id":"n","kind":"x","params":{},"position":{"x":0,"y":0}}],"edges":[]} ', false],
  ])('%j is refused (parse fault: %s)', (text, parse) => {
    const read = readCanvasDocument(text);
    expect(read.ok).toBe(false);
    if (!read.ok) expect(read.parse).toBe(parse);
  });

  it('a new document is sound and written with empty lists', () => {
    const fresh = createCanvasDocument('未命名画布');
    expect(fresh.id).toMatch(/^canvas-[0-9a-z]+$/);
    expect(checkCanvasDocument(fresh)).toBeNull();
    expect(JSON.parse(writeCanvasDocument(fresh))).toEqual({ ...fresh });
  });
});

describe('graph walks', () => {
  it('runs upstream first and unrelated nodes in document order', () => {
    const d = doc(
      [node('B', 'image_to_image'), node('r', 'result'), node('A', 'text_to_image'), node('t', 'text'), node('X', 'inpaint')],
      [edge('e1', 't', 'text', 'A', 'prompt'), edge('e2', 'A', 'image', 'B', 'image'), edge('e3', 'B', 'image', 'r', 'image')],
    );
    expect(upstreamFirstOrder(d)).toEqual(['A', 'B', 'X']);
    expect(isDownstream('A', 'B', d.edges)).toBe(true);
    expect(isDownstream('B', 'A', d.edges)).toBe(false);
    expect(isDownstream('B', 'B', d.edges)).toBe(true);
    const fromB = upstreamFirstOrder(d).filter((id) => isDownstream('B', id, d.edges));
    expect(fromB).toEqual(['B']);
  });

  it.each([
    [node('a', 'text'), { width: 210, height: 110 }],
    [node('a', 'inpaint'), { width: 210, height: 252 }],
    [node('a', 'inpaint', { params: { result_path: '/r.png' } }), { width: 210, height: 348 }],
    [node('a', 'text', { params: { result_path: '/r.png' } }), { width: 210, height: 204 }],
    [node('a', 'text', { size: { width: 400, height: 500 } }), { width: 400, height: 500 }],
  ])('nodeBox %#', (n, box) => {
    expect(nodeBox(n)).toEqual(box);
  });
});

describe('node settings', () => {
  it('keeps a custom model through other changes and leaves it when a standard one is chosen', () => {
    const params = { backend: 'xais', model: 'my-own-model', aspect_ratio: '1:1', size: '4K' };
    expect(nodeSettings(params)).toMatchObject({ model: 'my-own-model', customModel: true });
    const ratio = updateNodeSetting(params, 'aspect_ratio', '16:9');
    expect(ratio).toMatchObject({ model: 'my-own-model', aspect_ratio: '16:9' });
    const standard = buildModelId('xais', 'v2', '16:9', '4K');
    expect(updateNodeSetting(ratio!, 'model', standard)).toMatchObject({ model: standard });
    expect(updateNodeSetting(params, 'model', 'another-own')).toMatchObject({ model: 'another-own' });
  });

  it('commits nothing when the stored texts already match', () => {
    const settled = updateNodeSetting({}, 'backend', 'xais')!;
    expect(settled).toMatchObject({ backend: 'xais' });
    expect(updateNodeSetting(settled, 'backend', 'xais')).toBeNull();
  });
});

describe('editing', () => {
  const base = () =>
    doc([node('t', 'text'), node('m', 'image_input'), node('p', 'inpaint'), node('r', 'result'), node('v', 'video_generation')]);

  it.each([
    [{ source: 't', sourcePort: 'text', target: 't', targetPort: 'text' }, '不能连接节点自身'],
    [{ source: 't', sourcePort: 'text', target: 'p', targetPort: 'image' }, '端口类型不匹配：text → image'],
    [{ source: 'r', sourcePort: 'x', target: 'p', targetPort: 'image' }, '端口类型不匹配：未知 → image'],
    [{ source: 'm', sourcePort: 'image', target: 'p', targetPort: 'image' }, null],
  ])('the view refuses %j with %s', (c, why) => {
    expect(connectionRefusal(base(), c)).toBe(why);
  });

  it('connects, replaces an input, refuses a cycle and a second result kind', () => {
    let d = base();
    const first = connectPorts(d, { source: 'm', sourcePort: 'image', target: 'p', targetPort: 'image' });
    expect(first).toMatchObject({ ok: true, notice: '已创建连线' });
    d = first.ok ? first.doc : d;
    const again = connectPorts(d, { source: 'm', sourcePort: 'image', target: 'p', targetPort: 'image' });
    expect(again).toMatchObject({ ok: true, notice: '已替换输入端口的连接' });
    if (again.ok) expect(again.doc.edges).toHaveLength(1);
    const toResult = connectPorts(d, { source: 'p', sourcePort: 'image', target: 'r', targetPort: 'image' });
    d = toResult.ok ? toResult.doc : d;
    expect(connectPorts(d, { source: 'v', sourcePort: 'video', target: 'r', targetPort: 'video' })).toEqual({
      ok: false,
      error: '每个输出节点只接收一种结果，请另建输出节点',
    });
    const d2 = doc([node('a', 'image_to_image'), node('b', 'image_to_image')], [edge('e', 'a', 'image', 'b', 'image')]);
    expect(connectPorts(d2, { source: 'b', sourcePort: 'image', target: 'a', targetPort: 'image' })).toEqual({
      ok: false,
      error: '连线会形成环，无法创建',
    });
    expect(connectionRefusal(d2, { source: 'b', sourcePort: 'image', target: 'a', targetPort: 'image' })).toBe(
      '连线会形成环，无法创建',
    );
  });

  it('adds a node from a remembered output, wired to its first input of that data kind', () => {
    const added = addNode(base(), 'inpaint', { x: 5, y: 6 }, { node: 't', port: 'text' });
    expect(added.doc.edges).toEqual([expect.objectContaining({ from: { node: 't', port: 'text' }, to: { node: added.id, port: 'prompt' } })]);
    expect(addNode(base(), 'text', { x: 0, y: 0 }, { node: 't', port: 'text' }).doc.edges).toEqual([]);
    expect(addNode(base(), 'video_generation', { x: 0, y: 0 }).doc.nodes.at(-1)!.params).toEqual({
      model: 'sd2-720p-fast',
      aspect_ratio: '16:9',
      duration: '5',
    });
  });

  it.each([
    [0, { x: -320, y: -255 }],
    [4, { x: -90, y: -55 }],
    [8, { x: 140, y: 145 }],
    [9, { x: -320, y: -255 }],
  ])('spreads the %i-th added node', (n, at) => {
    expect(spreadPosition({ x: 0, y: 0 }, n)).toEqual(at);
  });

  it('spreads by screen distance: zoomed in, the pattern is as wide on the screen', () => {
    // At 250 % a screen pixel is 0.4 document units: the corner node is 230 × 0.4 from the middle one.
    expect(spreadPosition({ x: 0, y: 0 }, 0, 0.4)).toEqual({ x: -90 - 92, y: -55 - 80 });
    expect(spreadPosition({ x: 0, y: 0 }, 4, 0.4)).toEqual({ x: -90, y: -55 });
  });

  it.each(['image', 'retouch', 'video'] as const)('the %s starter is a sound document', (template) => {
    const { doc: d, mainId } = addStarter(createCanvasDocument('x'), template);
    expect(checkCanvasDocument(d)).toBeNull();
    expect(d.nodes.find((n) => n.id === mainId)!.position).toEqual({ x: 410, y: 260 });
    expect(d.nodes).toHaveLength(template === 'retouch' ? 5 : 4);
  });

  it('pastes 2,000 nodes twice with unique ids, cascading by 40', () => {
    const nodes = Array.from({ length: 2000 }, (_, k) => node(`text-${k}`, 'text', { position: { x: k, y: 10 } }));
    let d = doc(nodes);
    let clip = copySelection(d, nodes.map((n) => n.id))!;
    for (const shift of [40, 80]) {
      const pasted = pasteClipboard(d, clip);
      d = pasted.doc;
      clip = pasted.clip;
      expect(d.nodes.find((n) => n.id === pasted.ids[0])!.position).toEqual({ x: shift, y: 10 + shift });
    }
    expect(new Set(d.nodes.map((n) => n.id)).size).toBe(6000);
    expect(checkCanvasDocument(d)).toBeNull();
  });

  it('pastes at a point with edges mapped to the new nodes', () => {
    const d = doc(
      [node('t', 'text', { position: { x: 100, y: 50 } }), node('a', 'text_to_image', { position: { x: 300, y: 20 } })],
      [edge('e', 't', 'text', 'a', 'prompt')],
    );
    const pasted = pasteClipboard(d, copySelection(d, ['t', 'a'])!, { x: 0, y: 0 });
    const [t2, a2] = pasted.ids;
    expect(pasted.doc.nodes.slice(2).map((n) => n.position)).toEqual([{ x: 0, y: 30 }, { x: 200, y: 0 }]);
    expect(pasted.doc.edges[1]).toMatchObject({ from: { node: t2 }, to: { node: a2 } });
    expect(t2).toMatch(/^text-/);
  });

  it('applies a result version to the node and the result nodes it feeds', () => {
    const d = doc([node('a', 'text_to_image'), node('r', 'result')], [edge('e', 'a', 'image', 'r', 'image')]);
    expect(applyResultVersion(d, 'a', {})).toEqual({ ok: false, error: '此版本没有可恢复的结果路径' });
    const applied = applyResultVersion(d, 'a', { result_url: 'https://x/y.png', run_at: 'then' });
    if (!applied.ok) throw new Error(applied.error);
    expect(applied.doc.nodes[0].params).toMatchObject({ result_path: 'https://x/y.png', run_status: 'succeeded', run_at: 'then' });
    expect(applied.doc.nodes[1].params).toEqual({ result_path: 'https://x/y.png', source_node_id: 'a', run_status: 'succeeded' });
  });

  it('a second mask replaces the connected mask node instead of adding one', () => {
    const d = doc([node('p', 'inpaint', { position: { x: 500, y: 100 } })]);
    const once = applyMask(d, 'p', '/m1.png');
    expect(once.nodes[1]).toMatchObject({ kind: 'mask_input', params: { src: '/m1.png' }, position: { x: 240, y: 300 } });
    expect(checkCanvasDocument(once)).toBeNull();
    const twice = applyMask(once, 'p', '/m2.png');
    expect(twice.nodes).toHaveLength(2);
    expect(twice.nodes[1].params).toEqual({ src: '/m2.png' });
  });
});
