// The graph's mini-map: every card as a rectangle in its kind's colour, drawn on one canvas from the document
// itself, and the visible area as a frame over it. One element however many nodes there are, where a mini-map
// node per card would re-run thousands of store readers on every frame of a pan. A press or a drag centres the
// view on that point; the wheel zooms.
import { useEffect, useMemo, useRef, type PointerEvent as ReactPointerEvent, type WheelEvent as ReactWheelEvent } from 'react';
import { Panel, useReactFlow, useStore } from '@xyflow/react';
import type { CanvasNode } from '../../ipc/records';
import { miniMapColour } from './look';
import { nodeBox } from './model';

const MARGIN = 6;
// A narrow graph (a small window) gets a smaller map, so that it covers less of the cards.
const NARROW = 720;

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

interface World {
  x: number;
  y: number;
  scale: number;
}

function nodeArea(nodes: readonly CanvasNode[]): Rect | null {
  if (!nodes.length) return null;
  const area = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  for (const n of nodes) {
    const box = nodeBox(n);
    area.left = Math.min(area.left, n.position.x);
    area.top = Math.min(area.top, n.position.y);
    area.right = Math.max(area.right, n.position.x + box.width);
    area.bottom = Math.max(area.bottom, n.position.y + box.height);
  }
  return area;
}

// The cards and the visible area together, fitted and centred into the map.
function worldOf(nodes: Rect | null, view: Rect, width: number, height: number): World {
  const a = nodes
    ? {
        left: Math.min(nodes.left, view.left),
        top: Math.min(nodes.top, view.top),
        right: Math.max(nodes.right, view.right),
        bottom: Math.max(nodes.bottom, view.bottom),
      }
    : view;
  const w = Math.max(a.right - a.left, 1);
  const h = Math.max(a.bottom - a.top, 1);
  const scale = Math.min((width - 2 * MARGIN) / w, (height - 2 * MARGIN) / h);
  return { x: a.left - (width / scale - w) / 2, y: a.top - (height / scale - h) / 2, scale };
}

const selectView = (s: { transform: [number, number, number]; width: number; height: number }) =>
  `${s.transform[0]},${s.transform[1]},${s.transform[2]},${s.width},${s.height}`;

export function CanvasMiniMap({ nodes }: { nodes: readonly CanvasNode[] }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const flow = useReactFlow();
  const [tx, ty, zoom, paneWidth, paneHeight] = useStore(selectView).split(',').map(Number);
  const area = useMemo(() => nodeArea(nodes), [nodes]);
  const view = { left: -tx / zoom, top: -ty / zoom, right: (paneWidth - tx) / zoom, bottom: (paneHeight - ty) / zoom };
  const mapWidth = paneWidth && paneWidth < NARROW ? 140 : 200;
  const mapHeight = paneWidth && paneWidth < NARROW ? 100 : 150;
  const { x: wx, y: wy, scale } = worldOf(area, view, mapWidth, mapHeight);

  useEffect(() => {
    const el = canvas.current;
    const g = el?.getContext('2d');
    if (!el || !g) return;
    const ratio = window.devicePixelRatio || 1;
    if (el.width !== mapWidth * ratio || el.height !== mapHeight * ratio) {
      el.width = mapWidth * ratio;
      el.height = mapHeight * ratio;
    }
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, mapWidth, mapHeight);
    let colour = '';
    for (const n of nodes) {
      const box = nodeBox(n);
      const c = miniMapColour(n.kind);
      if (c !== colour) g.fillStyle = colour = c;
      g.fillRect(
        (n.position.x - wx) * scale,
        (n.position.y - wy) * scale,
        Math.max(box.width * scale, 1),
        Math.max(box.height * scale, 1),
      );
    }
  }, [nodes, wx, wy, scale, mapWidth, mapHeight]);

  const frame = {
    left: (view.left - wx) * scale,
    top: (view.top - wy) * scale,
    width: (view.right - view.left) * scale,
    height: (view.bottom - view.top) * scale,
  };

  const centreAt = (e: ReactPointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const x = (e.clientX - box.left) / scale + wx;
    const y = (e.clientY - box.top) / scale + wy;
    void flow.setCenter(x, y, { zoom: flow.getZoom() });
  };

  return (
    <Panel position="bottom-right" className="marlix-canvas-minimap">
      <div
        role="img"
        aria-label="小地图"
        style={{ width: mapWidth, height: mapHeight }}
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
        <canvas ref={canvas} style={{ width: mapWidth, height: mapHeight }} />
        <div className="marlix-canvas-minimap-frame" style={frame} />
      </div>
    </Panel>
  );
}
