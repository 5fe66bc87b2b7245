// The automatic saves of finished videos: each new result address of a card with an output is downloaded once
// into that output, and the saves of one output wait for each other.
import { errorText } from '../../ipc';
import { baseName } from '../../helpers/format';
import type { VideoEngineDeps } from './engine';

type SaveDeps = Pick<VideoEngineDeps, 'runtime' | 'invoke' | 'cards' | 'log'>;

async function saveOne(deps: SaveDeps, batchId: string, cardId: string, url: string, output: string): Promise<void> {
  const runtime = deps.runtime;
  try {
    const saved = await deps.invoke('download_video_result', { url, output });
    runtime.saving.delete(cardId);
    deps.cards.updateCard(batchId, cardId, (card) => ({
      savedVersions: [...card.savedVersions, saved],
      lastSavedResultUrl: url,
      saveError: null,
    }));
    deps.log(`成片已保存：${baseName(saved, saved)}`, 'success');
  } catch (error) {
    const text = errorText(error);
    runtime.saving.delete(cardId);
    deps.cards.updateCard(batchId, cardId, () => ({ saveError: text, lastSavedResultUrl: url }));
    deps.log(`成片保存失败：${text}`, 'error');
  }
}

/** Starts the save of every completed card whose result address has not been saved yet. */
export function saveCompletedResults(deps: SaveDeps): void {
  const runtime = deps.runtime;
  for (const { batchId, card } of deps.cards.allCards()) {
    const url = card.resultUrl;
    const output = card.outputTarget?.trim();
    if (card.status !== 'completed' || !output || !url) continue;
    if (card.lastSavedResultUrl === url || runtime.saving.has(card.id)) continue;
    runtime.saving.add(card.id);
    // Saves of one output wait for each other: two at once would pick the same version number, and the later
    // would replace the earlier file.
    const previous = runtime.outputChains.get(output) ?? Promise.resolve();
    const done = previous.then(() => saveOne(deps, batchId, card.id, url, output));
    runtime.outputChains.set(output, done);
    void done.then(() => {
      if (runtime.outputChains.get(output) === done) runtime.outputChains.delete(output);
    });
  }
}
