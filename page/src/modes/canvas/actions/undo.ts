import { withModifier, type EditorAction } from './types';

export const undo: EditorAction<'undo'> = {
  name: 'undo',
  perform: ({ store }) => store.dispatch({ type: 'undo' }),
  keyTest: (e) => withModifier(e, 'z') && !e.shiftKey,
  enabled: ({ store }) => store.getState().undo.length > 0,
};
