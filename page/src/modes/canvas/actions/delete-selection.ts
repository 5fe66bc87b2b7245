import { deleteEdge, deleteNodes } from '../model';
import type { EditorAction } from './types';

/** Deletes the current edge, or the selected nodes (the current node when none is selected). */
export const deleteSelection: EditorAction<'deleteSelection'> = {
  name: 'deleteSelection',
  perform({ store }) {
    const s = store.getState();
    if (s.current?.type === 'edge') {
      store.dispatch({ type: 'commit', doc: deleteEdge(s.doc, s.current.id), current: null, notice: '已删除选中项' });
      return;
    }
    const ids = s.selected.length ? s.selected : s.current?.type === 'node' ? [s.current.id] : [];
    if (!ids.length) return;
    store.dispatch({ type: 'commit', doc: deleteNodes(s.doc, ids), current: null, selected: [], notice: '已删除选中项' });
  },
  keyTest: (e) => e.key === 'Delete',
};
