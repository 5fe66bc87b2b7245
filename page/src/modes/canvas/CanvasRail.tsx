// The canvas's left column: the brand, the workspace links and the node library with its search.
import { useState } from 'react';
import { Workflow } from 'lucide-react';
import { CANVAS_NODE_KINDS, canvasNodeKindLabel } from './model';

export const WORKSPACE_LINKS = ['工作台', '项目', '资产', '作品'];

export function WorkspaceLinks() {
  return WORKSPACE_LINKS.map((label, k) => (
    <a key={label} href="/dashboard" className="marlix-canvas-rail-link" aria-current={k === 0 ? 'page' : undefined}>
      {label}
    </a>
  ));
}

/**
 * In a narrow window the column gives way to the graph: it is shown over the graph while `open`, from the 节点库
 * button of the top bar, and goes again once a node is added or it is closed.
 */
export function CanvasRail({
  busy,
  open,
  onAdd,
  onClose,
}: {
  busy: boolean;
  open: boolean;
  onAdd: (kind: string) => void;
  onClose: () => void;
}) {
  const [search, setSearch] = useState('');
  const kinds = CANVAS_NODE_KINDS.filter((k) => canvasNodeKindLabel(k).toLowerCase().includes(search.trim().toLowerCase()));
  return (
    <nav className={`marlix-canvas-rail${open ? ' marlix-is-open' : ''}`} aria-label="节点库">
      <button type="button" className="marlix-button marlix-button-small marlix-canvas-rail-close" onClick={onClose}>
        收起节点库
      </button>
      <div className="marlix-canvas-brand">
        <span className="marlix-canvas-logo">
          <Workflow size={18} />
        </span>
        <span>
          <strong>Marlix</strong>
          <small>视觉创作台</small>
        </span>
      </div>
      <div className="marlix-canvas-section">工作区</div>
      <WorkspaceLinks />
      <div className="marlix-canvas-section">
        节点库 <span>{CANVAS_NODE_KINDS.length}</span>
      </div>
      <input
        className="marlix-input"
        placeholder="搜索节点"
        aria-label="搜索节点"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      <div className="marlix-canvas-library" inert={busy}>
        {kinds.length ? (
          kinds.map((k) => (
            <button
              key={k}
              type="button"
              className="marlix-canvas-kind"
              onClick={() => {
                onAdd(k);
                onClose();
              }}
            >
              {canvasNodeKindLabel(k)}
            </button>
          ))
        ) : (
          <div className="marlix-canvas-note">没有匹配的节点</div>
        )}
      </div>
      <div className="marlix-canvas-note">拖入作品或资产，继续编辑。</div>
    </nav>
  );
}
