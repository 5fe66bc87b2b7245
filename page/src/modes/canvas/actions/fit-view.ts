import type { EditorAction } from './types';

export const fitView: EditorAction<'fitView'> = {
  name: 'fitView',
  perform: (ctx) => ctx.fitView(),
  keyTest: (e) => !(e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f',
};
