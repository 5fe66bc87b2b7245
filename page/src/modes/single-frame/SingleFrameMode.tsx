// The single-frame mode (单帧): one store for tasks, run cards, running counts, stop marks and log; the core's
// events into it for as long as the mode lives; the task panel, the toolbar, the settings column and the
// candidate area over it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { AskDialog, useAsk } from '../../components/AskDialog';
import { SINGLE_FRAME_IMPORT_EVENT } from '../../helpers/shell-requests';
import { useSingleFrameStore } from '../shared/hand-offs';
import { useStoreState } from '../shared/store';
import { useShellServices } from '../shared/shell-services';
import { serverClient } from '../../server/server-client';
import { importImage, loadTasks, loadVersions, saveButton, saveTaskParams, type ActionDeps } from './actions';
import { CandidateArea } from './CandidateArea';
import { SingleFrameContext, type SingleFrameContextValue } from './context';
import { listenSingleFrameEvents } from './events';
import { MaskPainter } from './MaskPainter';
import { followPrimaryBackend, isRunnable } from './model';
import { taskTitle } from './labels';
import { generateCurrent, stopTask, type RunDeps } from './runs';
import { SettingsColumn } from './SettingsColumn';
import { createStore, isRunning, selectedTask } from './state';
import { TaskPanel } from './TaskPanel';
import { Viewer } from './Viewer';
import './single-frame.css';

const STOP_TITLE = '停止前端排队，已提交的请求可能仍会完成';

/** A clock that ticks once a second while `on`, so an idle mode does no periodic work. */
function useClock(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [on]);
  return now;
}

export function SingleFrameMode() {
  const services = useShellServices();
  const { settings, showTaskPanel, activeMode, refreshCredits, openRecharge } = services;
  const primaryBackend = settings.primaryBackend;
  const focus = useSingleFrameStore().state;
  const [store] = useState(createStore);
  const state = useStoreState(store);
  const { ask, confirm } = useAsk();

  // Operations started now finish later: they read the shell's current values, not those of this render.
  const live = useRef({ primaryBackend, refreshCredits, openRecharge });
  useEffect(() => {
    live.current = { primaryBackend, refreshCredits, openRecharge };
  });

  const actions = useMemo<ActionDeps>(
    () => ({ store, ask: confirm, primaryBackend: () => live.current.primaryBackend }),
    [store, confirm],
  );
  const runs = useMemo<RunDeps>(
    () => ({
      store,
      primaryBackend: () => live.current.primaryBackend,
      server: () => serverClient.getServer(),
      token: () => serverClient.getToken() ?? '',
      quote: (n, backend, model, special) => serverClient.quoteGenerateCost(n, backend, model, special || undefined),
      onBalanceChanged: () => live.current.refreshCredits(),
      onRecharge: () => live.current.openRecharge(),
    }),
    [store],
  );

  useEffect(() => listenSingleFrameEvents(store), [store]);

  useEffect(() => {
    void loadTasks(actions, null);
  }, [actions]);

  useEffect(() => {
    if (focus.refreshNonce > 0) void loadTasks(actions, focus.focusTaskId);
  }, [actions, focus.refreshNonce, focus.focusTaskId]);

  useEffect(() => {
    const onImport = (e: Event) => {
      const path = (e as CustomEvent<{ path?: unknown }>).detail?.path;
      if (typeof path === 'string' && path) void importImage(actions, path);
    };
    window.addEventListener(SINGLE_FRAME_IMPORT_EVENT, onImport);
    return () => window.removeEventListener(SINGLE_FRAME_IMPORT_EVENT, onImport);
  }, [actions]);

  const task = selectedTask(state);

  // The selected task's parameters follow the shell's backend whenever it or the task changes.
  useEffect(() => {
    if (!task) return;
    const changes = followPrimaryBackend(task, primaryBackend);
    if (changes) store.dispatch({ type: 'patch', taskId: task.id, changes });
  }, [task, primaryBackend, store]);

  const versionKey = task ? `${task.id}|${task.sourceType}|${task.sourceBatchRunId}|${task.sourceBatchItemId}` : '';
  const taskRef = useRef(task);
  useEffect(() => {
    taskRef.current = task;
  });
  useEffect(() => {
    void loadVersions(actions, taskRef.current);
  }, [actions, versionKey]);

  const cardsMoving = Object.values(state.cards).some((list) =>
    list.some((c) => c.status === 'queued' || c.status === 'generating'),
  );
  const clock = useClock(cardsMoving);
  const active = activeMode === 'single-frame';

  const context: SingleFrameContextValue = { state, store, actions, runs, active, primaryBackend, clock };
  const running = isRunning(state, task?.id);

  return (
    <SingleFrameContext.Provider value={context}>
      <div className="marlix-sf" data-testid="single-frame">
        <aside className={`marlix-sf-panel${showTaskPanel ? '' : ' marlix-is-hidden'}`} aria-hidden={!showTaskPanel}>
          <TaskPanel />
        </aside>
        <div className="marlix-sf-main-area">
          <div className="marlix-work-toolbar">
            <div className="marlix-work-toolbar-start marlix-sf-toolbar-titles">
              <span className="marlix-work-title">{task ? taskTitle(task) : '单帧任务'}</span>
              <span className="marlix-work-subtitle" data-testid="sf-status">
                {state.statusLine || '每个任务拥有独立 Prompt、可选参考图、特调、模型、比例和候选结果。'}
              </span>
            </div>
            <div className="marlix-work-toolbar-end">
              <button type="button" className="marlix-button" disabled={!task} onClick={() => task && void saveButton(actions, task)}>
                保存参数
              </button>
              <button
                type="button"
                className="marlix-button marlix-button-primary"
                disabled={!task || !isRunnable(task)}
                onClick={() => task && void generateCurrent(runs, task, (t, quiet) => saveTaskParams(actions, t, quiet))}
              >
                {running ? '追加生成' : '生成当前'}
              </button>
              {running && task && (
                <button type="button" className="marlix-button" title={STOP_TITLE} onClick={() => stopTask(runs, task, false)}>
                  停止
                </button>
              )}
            </div>
          </div>
          {task ? (
            <div className="marlix-sf-columns">
              <SettingsColumn task={task} />
              <CandidateArea task={task} />
            </div>
          ) : (
            <div className="marlix-sf-stage">
              <div className="marlix-empty-title">请选择或新建一个单帧任务</div>
            </div>
          )}
        </div>
      </div>
      {state.viewerPath && <Viewer path={state.viewerPath} />}
      {state.painterTaskId && <MaskPainter taskId={state.painterTaskId} />}
      {ask && (
        <div className="marlix-sf-ask">
          <AskDialog ask={ask} />
        </div>
      )}
    </SingleFrameContext.Provider>
  );
}
