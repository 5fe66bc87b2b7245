// The graph's mini-map: every card as a rectangle in its kind's colour, drawn on one canvas from the document
// itself, and the visible area as a frame over it. One element however many nodes there are, where a mini-map
// node per card would re-run thousands of store readers on every frame of a pan. A press or a drag centres the
// view on that point; the wheel zooms.
import { useEffect, useMemo, useRef, type PointerEvent as ReactPointerEvent, type WheelEvent as ReactWheelEvent } from 'react';
import { Panel, useReactFlow, useStore } from '@xyflow/react';
import type { CanvasNode } from '../ipc/records';
import { miniMapColour } from './look';
import { nodeBox } from './model';

const WIDTH = 200;
const HEIGHT = 150;
const MARGIN = 8;

interface World {
  x: number;
  y: number;
  scale: number;
}

// The node area fitted into the map; an empty document maps the origin.
function worldOf(nodes: readonly CanvasNode[]): World {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const n of nodes) {
    const box = nodeBox(n);
    left = Math.min(left, n.position.x);
    top = Math.min(top, n.position.y);
    right = Math.max(right, n.position.x + box.width);
    bottom = Math.max(bottom, n.position.y + box.height);
  }
  if (!nodes.length) return { x: -WIDTH / 2, y: -HEIGHT / 2, scale: 1 };
  const scale = Math.min((WIDTH - 2 * MARGIN) / Math.max(right - left, 1), (HEIGHT - 2 * MARGIN) / Math.max(bottom - top, 1));
  // Centred in the map.
  const x = left - (WIDTH / scale - (right - left)) / 2;
  const y = top - (HEIGHT / scale - (bottom - top)) / 2;
  return { x, y, scale };
}

const selectView = (s: { transform: [number, number, number]; width: number; height: number }) =>
  `${s.transform[0]},${s.transform[1]},${s.transform[2]},${s.width},${s.height}`;

export function CanvasMiniMap({ nodes }: { nodes: readonly CanvasNode[] }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const flow = useReactFlow();
  const view = useStore(selectView);
  const world = useMemo(() => worldOf(nodes), [nodes]);

  useEffect(() => {
    const el = canvas.current;
    const g = el?.getContext('2d');
    if (!el || !g) return;
    const ratio = window.devicePixelRatio || 1;
    if (el.width !== WIDTH * ratio) {
      el.width = WIDTH * ratio;
      el.height = HEIGHT * ratio;
    }
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, WIDTH, HEIGHT);
    let colour = '';
    for (const n of nodes) {
      const box = nodeBox(n);
      const c = miniMapColour(n.kind);
      if (c !== colour) g.fillStyle = colour = c;
      g.fillRect(
        (n.position.x - world.x) * world.scale,
        (n.position.y - world.y) * world.scale,
        Math.max(box.width * world.scale, 1),
        Math.max(box.height * world.scale, 1),
      );
    }
  }, [nodes, world]);

  const [tx, ty, zoom, width, height] = view.split(',').map(Number);
  const frame = {
    left: (-tx / zoom - world.x) * world.scale,
    top: (-ty / zoom - world.y) * world.scale,
    width: (width / zoom) * world.scale,
    height: (height / zoom) * world.scale,
  };

  const centreAt = (e: ReactPointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const x = (e.clientX - box.left) / world.scale + world.x;
    const y = (e.clientY - box.top) / world.scale + world.y;
    void flow.setCenter(x, y, { zoom: flow.getZoom() });
  };

  return (
    <Panel position="bottom-right" className="marlix-canvas-minimap">
      <div
        role="img"
        aria-label="小地图"
        style={{ width: WIDTH, height: HEIGHT }}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          centreAt(e);
        }}
        onPointerMove={(e) => {
          if (e.buttons & 1) centreAt(e);
        }}
        onWheel={(e: ReactWheelEvent<HTMLDivElement>) => {
          void flow.zoomTo(flow.getZoom() * (e.deltaY < 0 ? 1.2 : 1 / 1.2));
        }}
      >
        <canvas ref={canvas} style={{ width: WIDTH, height: HEIGHT }} />
        <div className="marlix-canvas-minimap-frame" style={frame} />
      </div>
    </Panel>
  );
}
