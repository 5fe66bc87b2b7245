// Linted as if it were src/modes/batch/fixture.ts: the batch mode reaching into the canvas mode's store.
import { createCanvasStore } from '../canvas/store';

export const borrowed = createCanvasStore();
