import { withModifier, type EditorAction } from './types';

export const selectAll: EditorAction<'selectAll'> = {
  name: 'selectAll',
  perform({ store }, { withNotice }) {
    const ids = store.getState().doc.nodes.map((n) => n.id);
    store.dispatch({ type: 'select', selected: ids, current: ids.length ? { type: 'node', id: ids[0] } : null });
    if (withNotice) store.dispatch({ type: 'notice', text: '已选择全部节点' });
  },
  keyTest: (e) => withModifier(e, 'a'),
};
