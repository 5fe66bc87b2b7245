// What the asset cards ask of the controller: importing an asset task file, generating, editing and bulk-editing
// cards, their references, and the versions of a card's image.
import { useCallback } from 'react';
import { errorText, invoke, type ImageVersion } from '../../ipc';
import {
  activateCardVersion,
  generateAssetCards,
  importAssetTaskFile,
  loadCardVersions,
  storeCards,
} from './asset-runs';
import { assetItemsOf, bulkEditedCards, editedCard, type AssetItem } from './assets';
import { type BatchTask } from './tasks';
import type { BatchCore } from './useBatchCore';

export function useAssetActions(core: BatchCore) {
  const { getState, log, runContext } = core;
  // ---- Asset tasks ----------------------------------------------------------------------------------------------

  const generateCards = useCallback(
    (cardIds?: readonly string[]) => void generateAssetCards(runContext, undefined, cardIds),
    [runContext],
  );

  const editCard = useCallback(
    (taskId: string, cardId: string, changes: Partial<AssetItem>) => {
      const task = getState().tasks.find((t) => t.id === taskId);
      if (!task) return;
      storeCards(
        runContext,
        taskId,
        assetItemsOf(task).map((c) => (c.id === cardId ? editedCard(c, changes) : c)),
      );
    },
    [getState, runContext],
  );

  const bulkEdit = useCallback(
    (taskId: string, values: { model: string; quality: string; aspectRatio: string }) => {
      const task = getState().tasks.find((t) => t.id === taskId);
      if (!task) return;
      const { cards, changed } = bulkEditedCards(assetItemsOf(task), values);
      if (changed === 0) {
        log('批量参数没有变化，已保留现有生成结果', 'info');
        return;
      }
      storeCards(runContext, taskId, cards, new Set(cards.map((c) => c.id)));
      log(`批量修改参数：${changed} 张卡片`, 'success');
    },
    [getState, log, runContext],
  );

  const addReferences = useCallback(
    async (taskId: string, card: AssetItem) => {
      try {
        const paths = await invoke('select_image_files');
        const references = [...new Set([...card.references, ...(paths ?? [])])];
        if (references.length !== card.references.length) editCard(taskId, card.id, { references });
      } catch (e) {
        log(`添加参考图失败：${errorText(e)}`, 'error');
      }
    },
    [editCard, log],
  );

  return {
    importAssets: () => void importAssetTaskFile(runContext),
    generateCards,
    editCard,
    bulkEdit,
    addReferences,
    activateVersion: (task: BatchTask, card: AssetItem, version: ImageVersion) =>
      void activateCardVersion(runContext, task, card, version),
    loadVersions: (task: BatchTask, card: AssetItem) => void loadCardVersions(runContext, task, card),
  };
}
