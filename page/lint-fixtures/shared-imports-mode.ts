// Linted as if it were src/modes/shared/fixture.ts: the shared folder reaching into a mode.
import { initialState } from '../single-frame/state';

export const borrowed = initialState();
