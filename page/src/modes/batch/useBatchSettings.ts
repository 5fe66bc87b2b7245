// The batch settings kept in the core's configuration: read once per mounting, each key saved 350 ms after its
// last change, and the rules that keep the form whole (default folders, the first task, a selected task, the
// backend following the shell).
import { useEffect, useMemo, useRef } from 'react';
import { invoke } from '../../ipc';
import { saveConfigValue } from '../../helpers/shell-requests';
import { KeySaver } from './key-saves';
import {
  applyStoredValues,
  CONFIG_KEYS,
  defaultForm,
  DEFAULT_TASK_NAME,
  newTaskFromForm,
  reconcileForm,
  storedValues,
  type BatchForm,
  type StoredValues,
} from './tasks';
import type { BatchCore } from './useBatchCore';


/** Reads the sixteen keys one after the other; any failure gives nothing, so that nothing half-read is applied. */
async function readStoredValues(): Promise<StoredValues | null> {
  const values = {} as StoredValues;
  try {
    for (const key of CONFIG_KEYS) values[key] = await invoke('get_config', { key });
  } catch {
    return null;
  }
  return values;
}

export function useBatchSettings(core: BatchCore) {
  const { state, dispatch, settings, servicesRef, selected, selectedInProgress } = core;
  // ---- Loading and saving the settings --------------------------------------------------------------------------

  const saver = useMemo(() => new KeySaver((key, value) => saveConfigValue(key, value)), []);

  useEffect(() => {
    let live = true;
    void readStoredValues().then((values) => {
      if (!live) return;
      const primary = servicesRef.current.settings.primaryBackend;
      if (!values) {
        // Only the defaults are on screen: a key is written once it differs from them, after a change by the user.
        saver.baseline(storedValues(defaultForm(primary), [], ''));
        dispatch({ type: 'loaded', config: null });
        return;
      }
      const config = applyStoredValues(values, primary);
      // What was read is what the store holds: only changes from here on are written.
      saver.baseline(storedValues(config.form, config.tasks, config.selectedTaskId));
      dispatch({ type: 'loaded', config });
    });
    return () => {
      live = false;
      saver.flush();
    };
  }, [dispatch, saver, servicesRef]);

  useEffect(() => {
    if (!state.loaded) return;
    // After a failed read the form shows only defaults: nothing is written over the stored values until the user
    // changes something.
    if (state.readFailed && !state.userTouched) return;
    saver.offer(storedValues(state.form, state.tasks, state.selectedTaskId));
  }, [saver, state.loaded, state.readFailed, state.userTouched, state.form, state.tasks, state.selectedTaskId]);

  // Default folders from the shell while the form has none.
  useEffect(() => {
    if (!state.loaded) return;
    const patch: Partial<BatchForm> = {};
    if (!state.form.inputDir && settings.defaultInputDir) patch.inputDir = settings.defaultInputDir;
    if (!state.form.outputDir && settings.defaultOutputDir) patch.outputDir = settings.defaultOutputDir;
    if (Object.keys(patch).length) dispatch({ type: 'form', patch });
  }, [dispatch, state.loaded, state.form.inputDir, state.form.outputDir, settings.defaultInputDir, settings.defaultOutputDir]);

  // The first task, once per mounting, when nothing was ever stored (never after a failed read).
  const firstTask = useRef(false);
  useEffect(() => {
    if (!state.loaded || firstTask.current) return;
    firstTask.current = true;
    if (state.readFailed || state.tasks.length > 0 || state.tasksStored) return;
    const task = newTaskFromForm(state.form, settings.primaryBackend, { name: `${DEFAULT_TASK_NAME} 1` });
    dispatch({ type: 'tasks', change: () => [task] });
    dispatch({ type: 'update', change: () => ({ selectedTaskId: task.id }) });
  }, [dispatch, state.loaded, state.readFailed, state.tasks.length, state.tasksStored, state.form, settings.primaryBackend]);

  // Selection repair: a list that is not empty always has a selected task.
  useEffect(() => {
    if (!state.loaded || state.tasks.length === 0) return;
    if (!state.tasks.some((t) => t.id === state.selectedTaskId)) {
      dispatch({ type: 'update', change: (s) => ({ selectedTaskId: s.tasks[0]?.id ?? '' }) });
    }
  }, [dispatch, state.loaded, state.tasks, state.selectedTaskId]);

  // The backend follows the shell, and the form stays valid for it.
  useEffect(() => {
    if (!state.loaded) return;
    const next = reconcileForm(state.form, settings.primaryBackend, selected, selectedInProgress);
    if (next !== state.form) dispatch({ type: 'form', patch: next });
  }, [dispatch, state.loaded, state.form, settings.primaryBackend, selected, selectedInProgress]);

  // The mark of a task being loaded into the form lasts until the rules above have run on what was copied.
  useEffect(() => {
    if (!state.loadingTask) return;
    const timer = setTimeout(() => dispatch({ type: 'task-loaded' }), 0);
    return () => clearTimeout(timer);
  }, [dispatch, state.loadingTask]);
}
