import { withModifier, type EditorAction } from './types';

export const redo: EditorAction<'redo'> = {
  name: 'redo',
  perform: ({ store }) => store.dispatch({ type: 'redo' }),
  keyTest: (e) => (withModifier(e, 'z') && e.shiftKey) || withModifier(e, 'y'),
  enabled: ({ store }) => store.getState().redo.length > 0,
};
