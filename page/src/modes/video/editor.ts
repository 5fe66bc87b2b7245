// The video editor's records: what the editor holds for the card being written, the batch edit, and how a new
// batch, a card's editor and a batch's edit start.
import { formatClock, makeId } from '../../helpers/format';
import type { BatchEdit } from './BatchEditSection';
import type { LogType } from './engine';
import { DEFAULT_MODEL, type VideoBatch, type VideoCard, type VideoReference } from './model';

export interface Editor {
  prompt: string;
  model: string;
  ratio: string;
  duration: number;
  enableSound: boolean;
  videoMode: string;
}

export const START_EDITOR: Editor = {
  prompt: '',
  model: DEFAULT_MODEL,
  ratio: '16:9',
  duration: 4,
  enableSound: false,
  videoMode: 'auto',
};

export const START_BATCH_EDIT: BatchEdit = { model: DEFAULT_MODEL, ratio: '9:16', duration: 15 };

export interface LogEntry {
  id: number;
  text: string;
  type: LogType;
}

export function newBatch(): VideoBatch {
  const now = new Date();
  return {
    id: makeId('video-batch'),
    name: `视频批次 ${formatClock(now)}`,
    cards: [],
    references: [],
    createdAt: now.toISOString(),
    updatedAt: now.toISOString(),
  };
}

export function editorOf(card: VideoCard): Editor {
  return {
    prompt: card.prompt,
    model: card.model,
    ratio: card.ratio,
    duration: card.duration,
    enableSound: card.enableSound,
    videoMode: card.videoMode,
  };
}

export function batchEditOf(batch: VideoBatch | undefined): BatchEdit {
  const first = batch?.cards[0];
  return first ? { model: first.model, ratio: first.ratio, duration: first.duration } : START_BATCH_EDIT;
}

export const copies = (refs: readonly VideoReference[]) => refs.map((ref) => ({ ...ref }));
