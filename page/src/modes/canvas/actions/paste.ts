import { pasteClipboard } from '../model';
import { withModifier, type EditorAction } from './types';

/** Pastes at the menu's point, or where the copied nodes were. */
export const paste: EditorAction<'paste'> = {
  name: 'paste',
  perform({ store }, { point }) {
    const s = store.getState();
    if (!s.clipboard || !s.clipboard.nodes.length) return;
    const r = pasteClipboard(s.doc, s.clipboard, point);
    store.dispatch({ type: 'clipboard', clipboard: r.clip });
    store.dispatch({
      type: 'commit',
      doc: r.doc,
      selected: r.ids,
      current: { type: 'node', id: r.ids[0] },
      notice: `已粘贴 ${r.ids.length} 个节点`,
    });
  },
  keyTest: (e) => withModifier(e, 'v'),
};
