// The video workspace as the page holds it: one store for the page's life, so that a reply arriving after the mode
// was unmounted (a log-out, say) still lands in the same cards the next mount shows, and is written to local
// storage instead of being overwritten by a stale copy. Every change passes through the normaliser before it is
// written; a write that fails (a full storage) keeps the last stored text and says so.
import { errorText } from '../../ipc';
import { createStore, type Store } from '../shared/store';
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

interface Workspace {
  batches: VideoBatch[];
  /** The last failed write's text, until a write succeeds again. */
  writeError: string | null;
}

/** The batches after a change and how writing them went. */
type WorkspaceAction = { type: 'changed'; batches: VideoBatch[]; writeError: string | null };

function reduceWorkspace(_state: Workspace, action: WorkspaceAction): Workspace {
  switch (action.type) {
    case 'changed':
      return { batches: action.batches, writeError: action.writeError };
  }
}

/** The workspace on the shared store helper, with the card access the engine uses. */
export class VideoWorkspaceStore implements CardAccess {
  private readonly store: Store<Workspace, WorkspaceAction>;
  private readonly storage: StorageLike;

  constructor(storage: StorageLike) {
    this.storage = storage;
    let stored: string | null;
    try {
      stored = storage.getItem(WORKSPACE_KEY);
    } catch {
      stored = null;
    }
    this.store = createStore(reduceWorkspace, { batches: parseVideoWorkspace(stored), writeError: null });
  }

  private get batches(): VideoBatch[] {
    return this.store.getState().batches;
  }

  get writeError(): string | null {
    return this.store.getState().writeError;
  }

  getSnapshot = (): VideoBatch[] => this.batches;

  subscribe = (listener: () => void): (() => void) => this.store.subscribe(listener);

  update(change: (batches: VideoBatch[]) => VideoBatch[]): void {
    const now = new Date().toISOString();
    const batches = change(this.batches)
      .map((batch) => normalizeVideoBatch(batch, now))
      .filter((batch): batch is VideoBatch => batch !== null);
    let writeError: string | null = null;
    try {
      this.storage.setItem(WORKSPACE_KEY, JSON.stringify(batches));
    } catch (error) {
      writeError = errorText(error);
    }
    this.store.dispatch({ type: 'changed', batches, writeError });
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
