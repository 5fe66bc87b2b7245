// The choices of the video mode's drop-downs, built once from the fixed tables.
import { CONCURRENCY_CHOICES, DURATIONS, RATIOS, VIDEO_MODELS, VIDEO_MODES } from './model';

export const MODEL_OPTIONS = VIDEO_MODELS.map((m) => ({ value: m.id, label: m.label }));
export const MODE_OPTIONS = VIDEO_MODES.map((m) => ({ value: m.id, label: m.label }));
export const RATIO_OPTIONS = RATIOS.map((r) => ({ value: r, label: r }));
export const DURATION_OPTIONS = DURATIONS.map((d) => ({ value: d, label: `${d}s` }));
export const CONCURRENCY_OPTIONS = CONCURRENCY_CHOICES.map((c) => ({ value: c, label: String(c) }));
