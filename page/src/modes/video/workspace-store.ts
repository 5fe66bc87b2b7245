// The video workspace as the page holds it: one store for the page's life, so that a reply arriving after the mode
// was unmounted (a log-out, say) still lands in the same cards the next mount shows, and is written to local
// storage instead of being overwritten by a stale copy. Every change passes through the normaliser before it is
// written; a write that fails (a full storage) keeps the last stored text and says so.
import { errorText } from '../../ipc';
import {
  WORKSPACE_KEY,
  SETTINGS_KEY,
  normalizeVideoBatch,
  parseVideoSettings,
  parseVideoWorkspace,
  type VideoBatch,
  type VideoCard,
  type VideoSettings,
} from './model';

export type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

export interface CardAccess {
  getCard(batchId: string, cardId: string): VideoCard | null;
  /** Applies a change to one card and stamps it; a card that is gone stays gone. */
  updateCard(batchId: string, cardId: string, change: (card: VideoCard) => Partial<VideoCard>): void;
}

export class VideoWorkspaceStore implements CardAccess {
  private batches: VideoBatch[];
  private readonly listeners = new Set<() => void>();
  private readonly storage: StorageLike;
  /** The last failed write's text, until a write succeeds again. */
  writeError: string | null = null;

  constructor(storage: StorageLike) {
    this.storage = storage;
    let stored: string | null;
    try {
      stored = storage.getItem(WORKSPACE_KEY);
    } catch {
      stored = null;
    }
    this.batches = parseVideoWorkspace(stored);
  }

  getSnapshot = (): VideoBatch[] => this.batches;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  update(change: (batches: VideoBatch[]) => VideoBatch[]): void {
    const now = new Date().toISOString();
    this.batches = change(this.batches)
      .map((batch) => normalizeVideoBatch(batch, now))
      .filter((batch): batch is VideoBatch => batch !== null);
    try {
      this.storage.setItem(WORKSPACE_KEY, JSON.stringify(this.batches));
      this.writeError = null;
    } catch (error) {
      this.writeError = errorText(error);
    }
    for (const listener of [...this.listeners]) listener();
  }

  getCard(batchId: string, cardId: string): VideoCard | null {
    return this.batches.find((b) => b.id === batchId)?.cards.find((c) => c.id === cardId) ?? null;
  }

  allCards(): { batchId: string; card: VideoCard }[] {
    return this.batches.flatMap((batch) => batch.cards.map((card) => ({ batchId: batch.id, card })));
  }

  findBatchOfCard(cardId: string): VideoBatch | null {
    return this.batches.find((b) => b.cards.some((c) => c.id === cardId)) ?? null;
  }

  updateCard(batchId: string, cardId: string, change: (card: VideoCard) => Partial<VideoCard>): void {
    if (!this.getCard(batchId, cardId)) return;
    const now = new Date().toISOString();
    this.update((batches) =>
      batches.map((batch) =>
        batch.id !== batchId
          ? batch
          : {
              ...batch,
              updatedAt: now,
              cards: batch.cards.map((card) => (card.id === cardId ? withChange(card, change(card), now) : card)),
            },
      ),
    );
  }
}

function withChange(card: VideoCard, patch: Partial<VideoCard>, now: string): VideoCard {
  const next: VideoCard = { ...card, ...patch, updatedAt: now };
  // An absent result address is stored as no key at all, never as an empty one.
  if (!next.resultUrl) delete next.resultUrl;
  return next;
}

export function readVideoSettings(storage: StorageLike): VideoSettings {
  try {
    return parseVideoSettings(storage.getItem(SETTINGS_KEY));
  } catch {
    return parseVideoSettings(null);
  }
}

/** The failure text of the write, or null when it was stored. */
export function writeVideoSettings(storage: StorageLike, settings: VideoSettings): string | null {
  try {
    storage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    return null;
  } catch (error) {
    return errorText(error);
  }
}
