// The runs a user starts: the whole graph, one node, or a node and everything downstream of it.
import { isBusy } from '../state';
import type { EditorAction } from './types';

export const runAll: EditorAction<'runAll'> = {
  name: 'runAll',
  perform: ({ runner }) => void runner.runCanvasNodes(null),
  enabled: ({ store }) => !isBusy(store.getState()),
};

export const runNode: EditorAction<'runNode'> = {
  name: 'runNode',
  perform: ({ runner }, { id }) => id && void runner.runCanvasNode(id),
};

export const runDownstream: EditorAction<'runDownstream'> = {
  name: 'runDownstream',
  perform: ({ runner }, { id }) => id && void runner.runCanvasNodes(id),
};
