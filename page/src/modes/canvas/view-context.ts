// What the node cards reach without taking it through each node's data (which would change on every render and
// defeat the cards' memo).
import { createContext } from 'react';
import type { CanvasPlatform } from './platform';

export interface CanvasView {
  platform: CanvasPlatform;
  runNode: (id: string) => Promise<unknown>;
}

export const CanvasViewContext = createContext<CanvasView>({
  platform: null as unknown as CanvasPlatform,
  runNode: async () => undefined,
});

/**
 * Whether the view is zoomed out past the far line, handed down once from the graph instead of a store reader per
 * card (every reader runs on each of the view's updates, and a view of hundreds of cards has thousands of them).
 */
export const CanvasFarContext = createContext(false);
