import { deleteNodes } from '../model';
import type { EditorAction } from './types';

/** Deletes the node a menu was opened on; the rest of the selection stays selected. */
export const deleteNode: EditorAction<'deleteNode'> = {
  name: 'deleteNode',
  perform({ store }, { id }) {
    if (!id) return;
    const s = store.getState();
    store.dispatch({
      type: 'commit',
      doc: deleteNodes(s.doc, [id]),
      current: null,
      selected: s.selected.filter((n) => n !== id),
      notice: '已删除 1 个节点',
    });
  },
};
