// The canvas's header: the title, the structure badge and the notice, undo and redo, the open menu with the
// stored documents, the run of the whole graph, the more menu of document operations, and under them where the
// document sits with its counts and the zoom.
import { useEffect, useRef, useState } from 'react';
import { ChevronRight, LoaderCircle, MoreHorizontal, Redo2, Undo2 } from 'lucide-react';
import type { CanvasDocSummary, CanvasDocument } from '../../ipc/records';
import { formatDateTime } from '../../helpers/format';
import type { ActionName } from './actions';
import type { DocumentOps } from './documents';

export interface CanvasHeaderProps {
  doc: CanvasDocument;
  busy: boolean;
  runAll: boolean;
  problem: string | null;
  notice: string;
  zoomPercent: number;
  docs: DocumentOps;
  isEnabled: (name: ActionName) => boolean;
  perform: (name: ActionName) => void;
  onTitle: (title: string) => void;
  onNotice: (text: string) => void;
}

export function CanvasHeader(props: CanvasHeaderProps) {
  const { doc, busy, problem, notice, zoomPercent, perform } = props;
  const [titleDraft, setTitleDraft] = useState(doc.title);
  const [titleSeen, setTitleSeen] = useState(doc.title);
  if (titleSeen !== doc.title) {
    setTitleSeen(doc.title);
    setTitleDraft(doc.title);
  }
  const commitTitle = () => props.onTitle(titleDraft);

  return (
    <header className="marlix-canvas-header" inert={busy}>
      <div className="marlix-canvas-header-row">
        <div className="marlix-canvas-eyebrow">CANVAS / WORKSPACE</div>
        <input
          className="marlix-input marlix-canvas-title"
          aria-label="画布标题"
          value={titleDraft}
          onChange={(e) => setTitleDraft(e.target.value)}
          onBlur={commitTitle}
          onKeyDown={(e) => e.key === 'Enter' && commitTitle()}
        />
        <span className={`marlix-canvas-badge${problem ? ' is-bad' : ''}`} title={problem ?? '结构有效'}>
          {problem ?? '结构有效'}
        </span>
        <span className="marlix-canvas-notice" title={notice} role="status">
          {notice}
        </span>
        <HeaderActions {...props} />
      </div>
      <div className="marlix-canvas-header-row marlix-canvas-location">
        <span>项目</span>
        <ChevronRight size={12} />
        <span>未命名项目</span>
        <ChevronRight size={12} />
        <span>{doc.title}</span>
        <span className="marlix-canvas-counts">
          {doc.nodes.length} 节点 · {doc.edges.length} 连线
        </span>
        <button type="button" className="marlix-button" onClick={() => perform('fitView')}>
          适应
        </button>
        <span className="marlix-canvas-zoom">{zoomPercent}%</span>
        <span className="marlix-canvas-hint">空格拖动 · F 适应</span>
      </div>
    </header>
  );
}

function HeaderActions({ docs, runAll, isEnabled, perform, onNotice }: CanvasHeaderProps) {
  const [openMenu, setOpenMenu] = useState(false);
  const [moreMenu, setMoreMenu] = useState(false);
  const [docList, setDocList] = useState<CanvasDocSummary[]>([]);
  const [deleteArmed, setDeleteArmed] = useState(false);
  const importInput = useRef<HTMLInputElement>(null);
  const menus = useRef<HTMLDivElement>(null);

  // The arming of "删除画布" lapses after 4 s.
  useEffect(() => {
    if (!deleteArmed) return;
    const t = setTimeout(() => setDeleteArmed(false), 4000);
    return () => clearTimeout(t);
  }, [deleteArmed]);

  useEffect(() => {
    if (!openMenu && !moreMenu) return;
    const onPress = (e: PointerEvent) => {
      if (menus.current?.contains(e.target as Node)) return;
      setOpenMenu(false);
      setMoreMenu(false);
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [openMenu, moreMenu]);

  const toggleOpenMenu = () => {
    setMoreMenu(false);
    if (openMenu) return setOpenMenu(false);
    setOpenMenu(true);
    void docs.list().then((list) => list && setDocList(list));
  };

  const deleteCanvas = () => {
    if (!deleteArmed) {
      setDeleteArmed(true);
      onNotice('再次点击「删除文档」确认删除当前画布');
      return;
    }
    setDeleteArmed(false);
    void docs.remove();
  };

  const more: [string, () => void][] = [
    ['复制画布', () => void docs.copy()],
    ['新建画布', () => void docs.create()],
    ['保存', () => void docs.save()],
    ['导出 JSON', () => void docs.exportJson()],
    ['导出成片', () => void docs.exportResults()],
    ['版本历史', docs.showVersions],
  ];

  return (
    <div className="marlix-canvas-actions" ref={menus}>
      <button type="button" className="marlix-button" disabled={!isEnabled('undo')} onClick={() => perform('undo')}>
        <Undo2 size={14} /> 撤销
      </button>
      <button type="button" className="marlix-button" disabled={!isEnabled('redo')} onClick={() => perform('redo')}>
        <Redo2 size={14} /> 重做
      </button>
      <button type="button" className="marlix-button" aria-expanded={openMenu} onClick={toggleOpenMenu}>
        打开画布
      </button>
      <button
        type="button"
        className="marlix-button marlix-button-primary"
        aria-label="运行全部"
        disabled={!isEnabled('runAll')}
        onClick={() => perform('runAll')}
      >
        {runAll && <LoaderCircle size={14} className="marlix-spin" />} 生成
      </button>
      <button
        type="button"
        className="marlix-button"
        aria-label="更多操作"
        aria-expanded={moreMenu}
        onClick={() => {
          setOpenMenu(false);
          setMoreMenu((m) => !m);
        }}
      >
        <MoreHorizontal size={14} />
      </button>
      {openMenu && (
        <div className="marlix-canvas-menu marlix-canvas-menu-right" role="menu">
          <div className="marlix-canvas-menu-head">最近画布</div>
          {docList.length ? (
            docList.map((d) => (
              <button
                key={d.id}
                type="button"
                role="menuitem"
                onClick={() => void docs.open(d.id).then((opened) => opened && setOpenMenu(false))}
              >
                <span>{d.title}</span>
                <small>{formatDateTime(d.updated_at)}</small>
              </button>
            ))
          ) : (
            <div className="marlix-canvas-note">暂无已保存的画布</div>
          )}
        </div>
      )}
      {moreMenu && (
        // A choice closes the menu; its work (and any question it asks) follows.
        <div className="marlix-canvas-menu marlix-canvas-menu-right" role="menu" onClick={() => setMoreMenu(false)}>
          <div className="marlix-canvas-menu-head">画布</div>
          <button type="button" role="menuitem" onClick={() => importInput.current?.click()}>
            导入 JSON
          </button>
          {more.map(([label, work]) => (
            <button key={label} type="button" role="menuitem" onClick={work}>
              {label}
            </button>
          ))}
          <button
            type="button"
            role="menuitem"
            className={deleteArmed ? 'is-danger' : undefined}
            onClick={(e) => {
              // The second click confirms, so the menu stays open after the first.
              if (!deleteArmed) e.stopPropagation();
              deleteCanvas();
            }}
          >
            {deleteArmed ? '再次点击确认' : '删除画布'}
          </button>
        </div>
      )}
      <input
        ref={importInput}
        type="file"
        accept=".json,application/json"
        aria-label="导入画布 JSON"
        hidden
        onChange={(e) => {
          setMoreMenu(false);
          const file = e.target.files?.[0];
          e.target.value = '';
          if (file) void docs.importJson(file);
        }}
      />
    </div>
  );
}
