import { copySelection } from '../model';
import { withModifier, type EditorAction } from './types';

export const copy: EditorAction<'copy'> = {
  name: 'copy',
  perform({ store }) {
    const s = store.getState();
    const clip = copySelection(s.doc, s.selected);
    if (!clip) return;
    store.dispatch({ type: 'clipboard', clipboard: clip });
    store.dispatch({ type: 'notice', text: `已复制 ${clip.nodes.length} 个节点` });
  },
  keyTest: (e) => withModifier(e, 'c'),
};
