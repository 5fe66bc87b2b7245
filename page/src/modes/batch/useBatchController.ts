// The batch mode's controller: everything that talks to the core or the server on behalf of the mode's screens,
// put together from its parts by what they serve. The core (./useBatchCore.ts) holds the store, the questions and
// the reading of runs; the settings (./useBatchSettings.ts) are read once per mounting and saved key by key; the
// feeds (./useBatchFeeds.ts) follow the core's events; the tasks, the results and the asset cards each have their
// own actions. The screens get them all as one record.
import type { BatchState } from './batch-store';
import { useAssetActions } from './useAssetActions';
import { useBatchCore } from './useBatchCore';
import { useBatchFeeds } from './useBatchFeeds';
import { useBatchSettings } from './useBatchSettings';
import { useResultActions } from './useResultActions';
import { useTaskActions } from './useTaskActions';

export function useBatchController() {
  const core = useBatchCore();
  useBatchSettings(core);
  useBatchFeeds(core);
  const tasks = useTaskActions(core);
  const results = useResultActions(core);
  const assets = useAssetActions(core);
  const { state, dispatch, ask, selected, selectedInProgress, log, runContext } = core;
  return { state, dispatch, ask, selected, selectedInProgress, log, runContext, ...tasks, ...results, ...assets };
}

export type BatchController = ReturnType<typeof useBatchController>;

export type { BatchState };
