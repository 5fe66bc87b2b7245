// The video engine for one mount of the mode, and what runs beside it: the log it writes to, the generation
// settings it reads (from the view store as they are now), the balance it refreshes, and the quote that follows
// the editor. The engine's runtime and the workspace outlive the mount (./session.ts): tasks a log-out left
// running are picked up again at the next mount.
import { useCallback, useEffect, useRef } from 'react';
import { formatClock } from '../../helpers/format';
import { appendKeepLast } from '../../helpers/lists';
import { invoke } from '../../ipc';
import { serverClient } from '../../server/server-client';
import type { Editor } from './editor';
import { VideoEngine, realClock, type LogType, type VideoInvoke } from './engine';
import { VIDEO_BACKEND, type VideoSettings } from './model';
import { videoSession } from './session';
import type { VideoViewStore } from './view-store';
import { writeVideoSettings } from './workspace-store';

const engineInvoke: VideoInvoke = (cmd, args) => invoke(cmd, args as never) as never;

export function useVideoEngine(view: VideoViewStore, editor: Editor, onBalanceChanged: () => void) {
  const { store, runtime } = videoSession();
  const { setLog, setBusy, setSettings, setSettingsError, setQuote } = view.set;
  const engineRef = useRef<VideoEngine | null>(null);
  const balanceRef = useRef<() => void>(() => undefined);
  const logSeq = useRef(0);

  useEffect(() => {
    balanceRef.current = onBalanceChanged;
  }, [onBalanceChanged]);

  const addLog = useCallback((message: string, type: LogType = 'info') => {
    logSeq.current += 1;
    const entry = { id: logSeq.current, text: `[${formatClock()}] ${message}`, type };
    setLog((list) => appendKeepLast(list, entry, 120));
  }, [setLog]);

  // The engine lives for one mount; at every mount it picks up the tasks the cards still follow.
  useEffect(() => {
    const engine = new VideoEngine({
      cards: store,
      server: serverClient,
      invoke: engineInvoke,
      clock: realClock,
      runtime,
      settings: () => view.getState().settings,
      log: addLog,
      onBalanceChanged: () => balanceRef.current(),
      onBusyChanged: () => {
        const shown = store.allCards().filter(({ card }) => engine.isBusy(card.id) || engine.isActive(card.id));
        const ids = new Set(shown.map(({ card }) => card.id));
        setBusy({ ids, running: engine.runningJobs });
      },
    });
    engineRef.current = engine;
    const unsubscribe = store.subscribe(() => engine.saveCompleted());
    void engine.resumeAll().then(() => engine.saveCompleted());
    return () => {
      unsubscribe();
      engine.dispose();
      if (engineRef.current === engine) engineRef.current = null;
    };
  }, [store, runtime, addLog, setBusy, view]);

  const changeSettings = (patch: Partial<VideoSettings>) => {
    const next = { ...view.getState().settings, ...patch };
    setSettings(next);
    setSettingsError(writeVideoSettings(window.localStorage, next));
    // A raised concurrency starts the next queued cards at once.
    engineRef.current?.pump();
  };

  // The quote follows the prompt, model and duration 350 ms after they last changed.
  const quoteSeq = useRef(0);
  const runQuote = useCallback((prompt: string, model: string, duration: number) => {
    const seq = ++quoteSeq.current;
    if (!prompt.trim()) {
      setQuote({ state: 'idle', credits: null });
      return;
    }
    setQuote((q) => ({ ...q, state: 'quoting' }));
    serverClient.quoteGenerateCost(1, VIDEO_BACKEND, model, null, duration).then(
      (reply) => {
        if (seq !== quoteSeq.current) return;
        const total = Number(reply?.total_cost);
        setQuote(Number.isFinite(total) ? { state: 'known', credits: total } : { state: 'idle', credits: null });
      },
      () => seq === quoteSeq.current && setQuote({ state: 'idle', credits: null }),
    );
  }, [setQuote]);
  useEffect(() => {
    const timer = setTimeout(() => runQuote(editor.prompt, editor.model, editor.duration), 350);
    return () => clearTimeout(timer);
  }, [editor.prompt, editor.model, editor.duration, runQuote]);

  return { engineRef, addLog, changeSettings, runQuote };
}
