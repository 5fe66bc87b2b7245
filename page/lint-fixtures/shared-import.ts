// Linted as if it were src/modes/batch/fixture.ts: what a mode may import (shared/, ipc/, helpers/, itself).
import { errorText } from '../../ipc';
import { formatClock } from '../../helpers/format';
import { createModeStore } from '../shared/mode-store';
import { defaultForm } from './tasks';

export const allowed = [errorText, formatClock, createModeStore, defaultForm];
