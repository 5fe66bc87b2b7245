import { deleteEdge } from '../model';
import type { EditorAction } from './types';

export const deleteEdgeAction: EditorAction<'deleteEdge'> = {
  name: 'deleteEdge',
  perform({ store }, { id }) {
    if (!id) return;
    store.dispatch({ type: 'commit', doc: deleteEdge(store.getState().doc, id), current: null, notice: '已删除连线' });
  },
};
