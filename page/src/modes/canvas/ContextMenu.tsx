// The menu a right click opens on the pane (add a node there, paste, select all, fit), on a node (run, run
// downstream, copy, delete) or on an edge (delete). Every choice closes the menu, then does its work.
import type { CSSProperties } from 'react';
import type { MenuAt } from './GraphView';
import { canvasNodeKindLabel, type PendingSource } from './model';
import type { ActionName, ActionTarget } from './actions';

export type Menu =
  | { kind: 'pane'; at: MenuAt; pending: PendingSource | null }
  | { kind: 'node'; at: MenuAt; id: string }
  | { kind: 'edge'; at: MenuAt; id: string };

const PANE_KINDS = ['text', 'image_input', 'text_to_image', 'image_to_image', 'inpaint', 'video_generation'];

function menuStyle(at: MenuAt): CSSProperties {
  return {
    left: Math.max(8, Math.min(at.client.x, window.innerWidth - 224)),
    top: Math.max(8, Math.min(at.client.y, window.innerHeight - 300)),
  };
}

export function ContextMenu({
  menu,
  nodeKind,
  onClose,
  perform,
  onAddNode,
}: {
  menu: Menu;
  /** The kind of the node the menu is on. */
  nodeKind: string;
  onClose: () => void;
  perform: (name: ActionName, target?: ActionTarget) => void;
  onAddNode: (kind: string, menu: Extract<Menu, { kind: 'pane' }>) => void;
}) {
  const item = (label: string, work: () => void) => (
    <button type="button" role="menuitem" onClick={() => (onClose(), work())}>
      {label}
    </button>
  );
  return (
    <div className="marlix-canvas-menu marlix-canvas-context" style={menuStyle(menu.at)} role="menu">
      {menu.kind === 'pane' && (
        <>
          <div className="marlix-canvas-menu-head">添加节点</div>
          {PANE_KINDS.map((k) => (
            <button
              key={k}
              type="button"
              role="menuitem"
              onClick={() => {
                onClose();
                onAddNode(k, menu);
              }}
            >
              {canvasNodeKindLabel(k)}
            </button>
          ))}
          {item('粘贴到此处', () => perform('paste', { point: menu.at.point }))}
          {item('选择全部', () => perform('selectAll', { withNotice: true }))}
          {item('适应视野', () => perform('fitView'))}
        </>
      )}
      {menu.kind === 'node' && (
        <>
          <div className="marlix-canvas-menu-head">{canvasNodeKindLabel(nodeKind)}</div>
          {item('运行此节点', () => perform('runNode', { id: menu.id }))}
          {item('运行下游', () => perform('runDownstream', { id: menu.id }))}
          {item('复制', () => perform('copy'))}
          {item('删除', () => perform('deleteNode', { id: menu.id }))}
        </>
      )}
      {menu.kind === 'edge' && (
        <>
          <div className="marlix-canvas-menu-head">连线</div>
          {item('删除连线', () => perform('deleteEdge', { id: menu.id }))}
        </>
      )}
    </div>
  );
}
