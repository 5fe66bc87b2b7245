// The node kinds of a canvas with their ports and the data kind each port carries. The core keeps its own copy
// of this table and checks every stored document against it; the page uses this one to refuse a bad edge before
// it is drawn and to explain a bad document in the user's terms.

export type CanvasDataKind = 'text' | 'image' | 'mask' | 'video';

export interface CanvasKindPorts {
  inputs: readonly string[];
  outputs: readonly string[];
}

const REFERENCES = ['reference_1', 'reference_2', 'reference_3', 'reference_4'] as const;

interface KindRecord extends CanvasKindPorts {
  kind: string;
  label: string;
}

const KINDS: readonly KindRecord[] = [
  { kind: 'text', inputs: [], outputs: ['text'], label: '文本' },
  { kind: 'image_input', inputs: [], outputs: ['image'], label: '图片输入' },
  { kind: 'text_to_image', inputs: ['prompt', ...REFERENCES], outputs: ['image'], label: '文生图' },
  { kind: 'image_to_image', inputs: ['prompt', 'image', ...REFERENCES], outputs: ['image'], label: '图生图' },
  { kind: 'mask_input', inputs: [], outputs: ['mask'], label: '蒙版输入' },
  { kind: 'inpaint', inputs: ['prompt', 'image', 'mask', ...REFERENCES], outputs: ['image'], label: '局部重绘' },
  { kind: 'official_special', inputs: ['image'], outputs: ['image'], label: '官方特调' },
  { kind: 'video_generation', inputs: ['prompt', 'image', ...REFERENCES], outputs: ['video'], label: '视频生成' },
  { kind: 'result', inputs: ['image', 'video'], outputs: [], label: '结果' },
];

const BY_KIND = new Map(KINDS.map((k) => [k.kind, k]));

/** Every node kind, in the order the node library lists them. */
export const CANVAS_NODE_KINDS: readonly string[] = KINDS.map((k) => k.kind);

/** The kinds whose node runs a generation. */
export const RUNNABLE_KINDS: readonly string[] = [
  'text_to_image',
  'image_to_image',
  'inpaint',
  'official_special',
  'video_generation',
];

const NO_PORTS: CanvasKindPorts = { inputs: [], outputs: [] };

export function isCanvasNodeKind(kind: unknown): kind is string {
  return typeof kind === 'string' && BY_KIND.has(kind);
}

export function isRunnableKind(kind: unknown): boolean {
  return typeof kind === 'string' && RUNNABLE_KINDS.includes(kind);
}

const PORTS = new Map<string, CanvasKindPorts>(KINDS.map((k) => [k.kind, { inputs: k.inputs, outputs: k.outputs }]));

export function canvasNodePorts(kind: string): CanvasKindPorts {
  return PORTS.get(kind) ?? NO_PORTS;
}

export function hasCanvasInput(kind: string, port: string): boolean {
  return canvasNodePorts(kind).inputs.includes(port);
}

export function hasCanvasOutput(kind: string, port: string): boolean {
  return canvasNodePorts(kind).outputs.includes(port);
}

/** The data kind of a port the kind has (input or output), else null. */
export function canvasPortKind(kind: string, port: string): CanvasDataKind | null {
  if (!hasCanvasInput(kind, port) && !hasCanvasOutput(kind, port)) return null;
  if (port === 'mask') return 'mask';
  if (port === 'video') return 'video';
  if (port === 'image' || REFERENCES.includes(port as (typeof REFERENCES)[number])) return 'image';
  if (port === 'prompt' || port === 'text') return 'text';
  return null;
}

export function canvasNodeKindLabel(kind: string): string {
  return BY_KIND.get(kind)?.label ?? kind;
}
