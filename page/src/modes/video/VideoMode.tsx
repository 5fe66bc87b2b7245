// The video mode: batches of video cards kept in local storage, the editor with its materials and aliases, the
// import of video task files, and the cards generated through the maker's server by the engine (./engine.ts),
// whose finished videos the core saves beside each card's output as new versions.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ChangeEvent } from 'react';
import { AskDialog, useAsk } from '../../components/AskDialog';
import { SelectMenu } from '../../components/SelectMenu';
import { baseName, formatClock, formatCredits, makeId } from '../../helpers/format';
import { appendKeepLast } from '../../helpers/lists';
import { openPath, openUrl, revealItemInDir } from '../../helpers/shell-requests';
import { errorText, invoke } from '../../ipc';
import { serverClient } from '../../server/server-client';
import { useShellServices } from '../shared/shell-services';
import { VideoEngine, realClock, type LogType, type VideoInvoke } from './engine';
import { buildImportedBatch, importWarningLine } from './import';
import {
  DEFAULT_MODEL,
  INTERVAL_CHOICES,
  MAX_CONCURRENCY,
  VIDEO_BACKEND,
  aliasRenames,
  assignReferenceAliases,
  cardQualifies,
  isCardRunning,
  modelHasSound,
  rewritePromptAliases,
  stemOf,
  videoModeLabel,
  videoStatusLabel,
  type VideoBatch,
  type VideoCard,
  type VideoReference,
  type VideoSettings,
} from './model';
import { PromptBox, type PromptBoxHandle } from './PromptBox';
import { videoSession } from './session';
import type { CardActions } from './VideoCardView';
import { BatchEditSection, type BatchEdit } from './BatchEditSection';
import { CardArea } from './CardArea';
import { CONCURRENCY_OPTIONS, DURATION_OPTIONS, MODE_OPTIONS, MODEL_OPTIONS, RATIO_OPTIONS } from './options';
import { BatchList } from './BatchList';
import { Field, Switch } from './controls';
import { MaterialShelf } from './MaterialShelf';
import { readVideoSettings, writeVideoSettings } from './workspace-store';
import './video.css';

interface Editor {
  prompt: string;
  model: string;
  ratio: string;
  duration: number;
  enableSound: boolean;
  videoMode: string;
}

const START_EDITOR: Editor = {
  prompt: '',
  model: DEFAULT_MODEL,
  ratio: '16:9',
  duration: 4,
  enableSound: false,
  videoMode: 'auto',
};

const START_BATCH_EDIT: BatchEdit = { model: DEFAULT_MODEL, ratio: '9:16', duration: 15 };

interface LogEntry {
  id: number;
  text: string;
  type: LogType;
}

function newBatch(): VideoBatch {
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

function editorOf(card: VideoCard): Editor {
  return {
    prompt: card.prompt,
    model: card.model,
    ratio: card.ratio,
    duration: card.duration,
    enableSound: card.enableSound,
    videoMode: card.videoMode,
  };
}

function batchEditOf(batch: VideoBatch | undefined): BatchEdit {
  const first = batch?.cards[0];
  return first ? { model: first.model, ratio: first.ratio, duration: first.duration } : START_BATCH_EDIT;
}

const copies = (refs: readonly VideoReference[]) => refs.map((ref) => ({ ...ref }));


const engineInvoke: VideoInvoke = (cmd, args) => invoke(cmd, args as never) as never;

export interface VideoModeProps {
  onBalanceChanged?: () => void;
}

export function VideoMode({ onBalanceChanged }: VideoModeProps = {}) {
  const shell = useShellServices();
  const { store, runtime } = videoSession();
  const batches = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const [currentBatchId, setCurrentBatchId] = useState<string>(() => {
    if (store.getSnapshot().length === 0) store.update((list) => [newBatch(), ...list]);
    return store.getSnapshot()[0].id;
  });
  const [currentCardId, setCurrentCardId] = useState<string | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [editor, setEditor] = useState<Editor>(START_EDITOR);
  const [batchEdit, setBatchEdit] = useState<BatchEdit>(START_BATCH_EDIT);
  const [settings, setSettings] = useState<VideoSettings>(() => readVideoSettings(window.localStorage));
  const [notice, setNotice] = useState('');
  const [log, setLog] = useState<LogEntry[]>([]);
  const [quote, setQuote] = useState<{ state: 'idle' | 'quoting' | 'known'; credits: number | null }>({
    state: 'idle',
    credits: null,
  });
  const [uploading, setUploading] = useState<'image' | 'audio' | null>(null);
  const [busy, setBusy] = useState<{ ids: ReadonlySet<string>; running: number }>({ ids: new Set(), running: 0 });
  const { ask, confirm } = useAsk();
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const engineRef = useRef<VideoEngine | null>(null);
  const settingsRef = useRef(settings);
  const balanceRef = useRef<() => void>(() => undefined);
  const promptBox = useRef<PromptBoxHandle>(null);
  const logSeq = useRef(0);

  const currentBatch = batches.find((b) => b.id === currentBatchId) ?? batches[0];
  const currentCard = currentBatch?.cards.find((c) => c.id === currentCardId) ?? null;
  const shelf = currentBatch?.references ?? [];

  useEffect(() => {
    balanceRef.current = onBalanceChanged ?? shell.refreshCredits;
  }, [onBalanceChanged, shell.refreshCredits]);

  const addLog = useCallback((message: string, type: LogType = 'info') => {
    logSeq.current += 1;
    const entry = { id: logSeq.current, text: `[${formatClock()}] ${message}`, type };
    setLog((list) => appendKeepLast(list, entry, 120));
  }, []);

  // The engine lives for one mount; at every mount it picks up the tasks the cards still follow.
  useEffect(() => {
    const engine = new VideoEngine({
      cards: store,
      server: serverClient,
      invoke: engineInvoke,
      clock: realClock,
      runtime,
      settings: () => settingsRef.current,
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
  }, [store, runtime, addLog]);

  const changeSettings = (patch: Partial<VideoSettings>) => {
    const next = { ...settingsRef.current, ...patch };
    settingsRef.current = next;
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
  }, []);
  useEffect(() => {
    const timer = setTimeout(() => runQuote(editor.prompt, editor.model, editor.duration), 350);
    return () => clearTimeout(timer);
  }, [editor.prompt, editor.model, editor.duration, runQuote]);

  // ---- Workspace changes ------------------------------------------------------------------------------------

  const changeBatch = (batchId: string, change: (batch: VideoBatch) => VideoBatch) =>
    store.update((list) =>
      list.map((b) => (b.id === batchId ? { ...change(b), updatedAt: new Date().toISOString() } : b)),
    );

  const changeCard = (cardId: string, change: (card: VideoCard) => Partial<VideoCard>) => {
    if (currentBatch) store.updateCard(currentBatch.id, cardId, change);
  };

  const makeCurrentBatch = (batch: VideoBatch) => {
    setCurrentBatchId(batch.id);
    setSelected(new Set());
    setBatchEdit(batchEditOf(batch));
    const card = batch.cards.find((c) => c.status === 'draft') ?? batch.cards[0];
    if (card) {
      setCurrentCardId(card.id);
      setEditor(editorOf(card));
      changeBatch(batch.id, (b) => ({ ...b, references: copies(card.references) }));
    } else {
      setCurrentCardId(null);
      setEditor(START_EDITOR);
    }
  };

  const createBatch = () => {
    const batch = newBatch();
    store.update((list) => [batch, ...list]);
    setCurrentBatchId(batch.id);
    setCurrentCardId(null);
    setSelected(new Set());
    setEditor((e) => ({ ...e, prompt: '' }));
    setBatchEdit(START_BATCH_EDIT);
    setNotice('已新建视频批次');
  };

  const deleteBatch = () => {
    if (!currentBatch) return;
    if (batches.length <= 1) {
      setNotice('至少保留一个视频批次');
      return;
    }
    const doomed = currentBatch;
    void confirm(`确定删除视频批次「${doomed.name}」吗？已生成的视频 URL 记录也会从本地工作台移除。`).then((yes) => {
      if (!yes) return;
      store.update((list) => list.filter((b) => b.id !== doomed.id));
      const rest = store.getSnapshot();
      if (rest[0]) makeCurrentBatch(rest[0]);
    });
  };

  const createCard = (): VideoCard | null => {
    if (!currentBatch) return null;
    const prompt = editor.prompt.trim();
    if (!prompt) {
      setNotice('请先填写提示词');
      return null;
    }
    const now = new Date().toISOString();
    const card: VideoCard = {
      id: makeId('video-card'),
      name: '',
      prompt,
      model: editor.model,
      ratio: editor.ratio,
      duration: editor.duration,
      enableSound: editor.enableSound,
      videoMode: editor.videoMode,
      references: copies(shelf),
      status: 'draft',
      serverTaskId: null,
      errorMessage: null,
      creditsCost: null,
      outputTarget: null,
      savedVersions: [],
      lastSavedResultUrl: null,
      saveError: null,
      createdAt: now,
      updatedAt: now,
    };
    changeBatch(currentBatch.id, (b) => ({ ...b, cards: [card, ...b.cards] }));
    setCurrentCardId(card.id);
    setSelected(new Set([card.id]));
    setNotice('已创建视频任务卡片');
    return store.getCard(currentBatch.id, card.id);
  };

  const loadCard = (card: VideoCard) => {
    if (!currentBatch) return;
    setCurrentCardId(card.id);
    setEditor(editorOf(card));
    changeBatch(currentBatch.id, (b) => ({ ...b, references: copies(card.references) }));
    setNotice('已载入这张卡片的参数与素材');
  };

  // ---- Generation -------------------------------------------------------------------------------------------

  const enqueue = (card: VideoCard): boolean => {
    const engine = engineRef.current;
    if (!engine || !currentBatch) return false;
    if (engine.isActive(card.id)) return false;
    const refused = engine.enqueue(currentBatch.id, card);
    if (refused) setNotice(refused);
    return !refused;
  };

  const generate = (scope: 'current' | 'selected' | 'all') => {
    if (!currentBatch) return;
    let candidates: VideoCard[];
    if (scope === 'current') {
      const card = createCard();
      if (!card) return;
      candidates = [card];
    } else if (scope === 'selected')
      candidates = currentBatch.cards.filter((c) => selected.has(c.id) && cardQualifies(c));
    else candidates = currentBatch.cards.filter((c) => c.status !== 'completed' && cardQualifies(c));
    if (candidates.length === 0) {
      setNotice('没有可生成的视频卡片');
      return;
    }
    const n = candidates.filter(enqueue).length;
    const persist = settings.persistMode ? ' · 死磕' : '';
    if (n > 0) addLog(`已加入生成队列：${n} 张（并发 ${settings.concurrency} · 间隔 ${settings.requestInterval}s${persist}）`);
  };

  // ---- Materials --------------------------------------------------------------------------------------------

  const setShelf = (next: VideoReference[], prompt?: (text: string) => string) => {
    if (!currentBatch) return;
    changeBatch(currentBatch.id, (b) => ({ ...b, references: next }));
    if (currentCard)
      changeCard(currentCard.id, (card) => ({
        references: copies(next),
        ...(prompt ? { prompt: prompt(card.prompt) } : {}),
      }));
  };

  const upload = async (kind: 'image' | 'audio', event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const files = Array.from(input.files ?? []);
    if (files.length === 0) return;
    setUploading(kind);
    try {
      const added: VideoReference[] = [];
      for (const file of files) {
        const reply = await serverClient.uploadMedia(file, 'references');
        added.push({
          assetId: reply.assetId ?? '',
          kind,
          url: reply.url ?? '',
          name: file.name,
          alias: '',
          createdAt: new Date().toISOString(),
        });
      }
      // The shelf as it is now: the batch may have changed while the files went up.
      const now = store.getSnapshot().find((b) => b.id === currentBatch?.id)?.references ?? [];
      setShelf(assignReferenceAliases([...now, ...added]));
      addLog(`已上传 ${added.length} 个${kind === 'image' ? '参考图' : '音频素材'}`, 'success');
    } catch (error) {
      addLog(`${kind === 'image' ? '参考图' : '音频'}上传失败：${errorText(error)}`, 'error');
    } finally {
      setUploading(null);
      input.value = '';
    }
  };

  const removeReference = (ref: VideoReference) => {
    const next = assignReferenceAliases(shelf.filter((r) => r !== ref));
    const renames = aliasRenames(shelf, next);
    setEditor((e) => ({ ...e, prompt: rewritePromptAliases(e.prompt, renames) }));
    setShelf(next, (text) => rewritePromptAliases(text, renames));
  };

  // ---- Import -----------------------------------------------------------------------------------------------

  const importTasks = async () => {
    setNotice('正在选择 JSONL 文件…');
    try {
      const path = await invoke('select_jsonl_file');
      if (!path) {
        setNotice('未选择文件，已取消导入');
        return;
      }
      const tasks = await invoke('read_video_jsonl', { path });
      addLog(`已解析 JSONL：${tasks.length} 行，正在登记参考图…`);
      const warning = importWarningLine(tasks);
      if (warning) addLog(warning, 'warning');
      const { batch, blocked, completed } = await buildImportedBatch(path, tasks, {
        imageExists: (p) => invoke('local_image_file_exists', { path: p }),
        listVersions: (output) => invoke('list_video_versions', { output }),
      });
      store.update((list) => [batch, ...list]);
      const stored = store.getSnapshot().find((b) => b.id === batch.id) ?? batch;
      setCurrentBatchId(stored.id);
      setSelected(new Set());
      setBatchEdit(batchEditOf(stored));
      const first = stored.cards[0];
      setCurrentCardId(first?.id ?? null);
      setEditor(first ? editorOf(first) : START_EDITOR);
      const counts = `${blocked ? `，${blocked} 张缺素材` : ''}${completed ? `，${completed} 张成片已存在` : ''}`;
      addLog(`已导入视频任务：${stored.cards.length} 张卡片${counts}`, 'success');
      setNotice(`已导入 ${stored.cards.length} 张视频卡片`);
    } catch (error) {
      const text = errorText(error);
      addLog(`导入视频 JSONL 失败：${text}`, 'error');
      setNotice(`导入失败：${text}`);
    }
  };

  // ---- Batch edit -------------------------------------------------------------------------------------------

  const applyBatchEdit = (scope: 'selected' | 'all') => {
    if (!currentBatch) return;
    const ids = currentBatch.cards.filter((c) => scope === 'all' || selected.has(c.id)).map((c) => c.id);
    if (ids.length === 0) {
      setNotice(scope === 'selected' ? '请先勾选要修改的卡片' : '当前批次没有卡片');
      return;
    }
    const wanted = new Set(ids);
    const now = new Date().toISOString();
    changeBatch(currentBatch.id, (b) => ({
      ...b,
      cards: b.cards.map((c) => (wanted.has(c.id) ? { ...c, ...batchEdit, updatedAt: now } : c)),
    }));
    if (currentCardId && wanted.has(currentCardId)) setEditor((e) => ({ ...e, ...batchEdit }));
    setNotice(`已批量修改 ${ids.length} 张卡片的模型/比例/时长`);
    const { model, ratio, duration } = batchEdit;
    addLog(`批量修改参数：${ids.length} 张卡片 → ${model} · ${ratio} · ${duration}s`);
  };

  const edit =
    <K extends keyof Editor>(key: K) =>
    (value: Editor[K]) =>
      setEditor((e) => ({ ...e, [key]: value }));

  // ---- Card actions -----------------------------------------------------------------------------------------

  const cardActions: CardActions = {
    toggleSelect: (card) =>
      setSelected((s) => {
        const next = new Set(s);
        if (next.has(card.id)) next.delete(card.id);
        else next.add(card.id);
        return next;
      }),
    load: loadCard,
    generate: (card) => void enqueue(card),
    open: (card) => {
      const newest = card.savedVersions[card.savedVersions.length - 1];
      const request = card.resultUrl ? openUrl(card.resultUrl) : newest ? openPath(newest) : null;
      request?.catch((error) => setNotice(`打开失败：${errorText(error)}`));
    },
    download: async (card) => {
      if (!card.resultUrl) return;
      const defaultName =
        card.name.trim() || stemOf(card.outputTarget) || `marlix-video-${card.serverTaskId || card.id}`;
      try {
        const saved = await invoke('save_video_result', { url: card.resultUrl, defaultName });
        if (saved) addLog(`已下载：${baseName(saved, saved)}`, 'success');
      } catch (error) {
        const text = errorText(error);
        setNotice(`下载失败：${text}`);
        addLog(`下载失败：${text}`, 'error');
      }
    },
    remove: (card) => {
      if (busy.ids.has(card.id) || engineRef.current?.isActive(card.id)) {
        setNotice('生成中的视频卡片不能删除');
        return;
      }
      if (!currentBatch) return;
      changeBatch(currentBatch.id, (b) => ({ ...b, cards: b.cards.filter((c) => c.id !== card.id) }));
      setSelected((s) => {
        const next = new Set(s);
        next.delete(card.id);
        return next;
      });
      if (currentCardId === card.id) setCurrentCardId(null);
    },
    openVersion: (path) => void openPath(path).catch((error) => setNotice(`打开失败：${errorText(error)}`)),
    revealVersion: (path) =>
      void revealItemInDir(path).catch((error) => setNotice(`定位失败：${errorText(error)}`)),
  };

  // ---- Screen -----------------------------------------------------------------------------------------------

  const cards = currentBatch?.cards ?? [];
  const imageRefs = shelf.filter((r) => r.kind !== 'audio');
  const sound = modelHasSound(editor.model);
  const blankPrompt = !editor.prompt.trim();
  const anyForAll = cards.some((c) => c.status !== 'completed' && cardQualifies(c));
  const anySelected = cards.some((c) => selected.has(c.id) && cardQualifies(c));
  const runningCount = cards.filter((c) => isCardRunning(c.status)).length;
  const selectedCount = cards.filter((c) => selected.has(c.id)).length;
  const storageNotice = store.writeError ?? settingsError;

  return (
    <div className="marlix-video" data-testid="video-mode">
      <BatchList
        batches={batches}
        currentId={currentBatch?.id}
        canGenerateAll={anyForAll}
        onNew={createBatch}
        onGenerateAll={() => generate('all')}
        onImport={() => void importTasks()}
        onPick={makeCurrentBatch}
        onDelete={deleteBatch}
      />
      <div className="marlix-work">
        <div className="marlix-work-toolbar">
          <div className="marlix-work-toolbar-start">
            <span className="marlix-work-title">{currentBatch?.name || '视频生成'}</span>
            <span className="marlix-work-subtitle">
              {`${videoModeLabel({ videoMode: editor.videoMode, references: shelf })} · ${editor.model} · `}
              {`${editor.ratio} · ${editor.duration}s · 参考 ${imageRefs.length}`}
            </span>
          </div>
          <div className="marlix-work-toolbar-end">
            <button
              type="button"
              className="marlix-button"
              data-testid="video-quote"
              disabled={quote.state === 'quoting' || blankPrompt}
              onClick={() => runQuote(editor.prompt, editor.model, editor.duration)}
            >
              {quote.state === 'quoting'
                ? '报价中'
                : quote.state === 'known'
                  ? `${formatCredits(quote.credits)} 积分`
                  : '报价'}
            </button>
            <button type="button" className="marlix-button" disabled={blankPrompt} onClick={() => createCard()}>
              创建卡片
            </button>
            <button
              type="button"
              className="marlix-button marlix-button-primary"
              disabled={blankPrompt}
              onClick={() => generate('current')}
            >
              生成当前
            </button>
          </div>
        </div>
        <div className="marlix-work-body">
          <aside className="marlix-work-dock marlix-video-options">
            {currentCard && (
              <section className="marlix-card marlix-dock-section" data-testid="video-current-card">
                <div className="marlix-dock-line">
                  <span className="marlix-dock-heading">当前卡片</span>
                  <span className="marlix-badge">{videoStatusLabel(currentCard.status)}</span>
                </div>
                <label className="marlix-field-label">
                  视频名
                  <input
                    className="marlix-input"
                    value={currentCard.name}
                    placeholder="视频任务名（留空则用提示词首句）"
                    onChange={(e) => changeCard(currentCard.id, () => ({ name: e.target.value }))}
                  />
                </label>
                <label className="marlix-field-label">
                  输出路径
                  <input
                    className="marlix-input"
                    value={currentCard.outputTarget ?? ''}
                    placeholder="成片自动保存目标（.mp4），导入时由 JSONL output 决定"
                    onChange={(e) =>
                      changeCard(currentCard.id, () => ({ outputTarget: e.target.value.trim() || null }))
                    }
                  />
                </label>
              </section>
            )}
            <section className="marlix-card marlix-dock-section">
              <div className="marlix-dock-line">
                <span className="marlix-dock-heading">提示词</span>
                <span className="marlix-video-notice" data-testid="video-notice">
                  {notice || '输入 @ 可引用素材别名'}
                </span>
              </div>
              {storageNotice && (
                <div className="marlix-video-error" data-testid="video-storage-error">
                  {`本地存储写入失败，最近的修改未能保存：${storageNotice}`}
                </div>
              )}
              <PromptBox
                ref={promptBox}
                value={editor.prompt}
                references={shelf}
                onChange={(prompt) => setEditor((e) => ({ ...e, prompt }))}
              />
              <div className="marlix-video-alias-buttons">
                {shelf.map((ref) => (
                  <button
                    type="button"
                    key={ref.alias}
                    className="marlix-chip"
                    onClick={() => promptBox.current?.insert(ref.alias)}
                  >
                    {ref.alias}
                  </button>
                ))}
              </div>
            </section>
            <section className="marlix-card marlix-dock-section">
              <span className="marlix-dock-heading">参数</span>
              <Field label="模型">
                <SelectMenu value={editor.model} options={MODEL_OPTIONS} ariaLabel="模型" onChange={edit('model')} />
              </Field>
              <Field label="模式">
                <SelectMenu value={editor.videoMode} options={MODE_OPTIONS} ariaLabel="模式" onChange={edit('videoMode')} />
              </Field>
              <Field label="比例">
                <SelectMenu value={editor.ratio} options={RATIO_OPTIONS} ariaLabel="比例" onChange={edit('ratio')} />
              </Field>
              <Field label="时长">
                <SelectMenu value={editor.duration} options={DURATION_OPTIONS} ariaLabel="时长" onChange={(d) => edit('duration')(Number(d))} />
              </Field>
              <Field label="音效">
                <Switch on={editor.enableSound} label="音效" onToggle={() => edit('enableSound')(!editor.enableSound)} />
              </Field>
            </section>
            <section className="marlix-card marlix-dock-section">
              <span className="marlix-dock-heading">生成设置</span>
              <Field label={`并发数（≤${MAX_CONCURRENCY}）`}>
                <SelectMenu
                  value={settings.concurrency}
                  options={CONCURRENCY_OPTIONS}
                  ariaLabel="并发数"
                  onChange={(c) => changeSettings({ concurrency: Number(c) })}
                />
              </Field>
              <Field label="请求间隔">
                <SelectMenu
                  value={settings.requestInterval}
                  options={INTERVAL_CHOICES}
                  ariaLabel="请求间隔"
                  onChange={(i) => changeSettings({ requestInterval: Number(i) })}
                />
              </Field>
              <Field label="死磕模式">
                <Switch
                  on={settings.persistMode}
                  label="死磕模式"
                  onToggle={() => changeSettings({ persistMode: !settings.persistMode })}
                />
              </Field>
              <div className="marlix-dock-note">失败自动重试（致命错误除外），会重复扣费</div>
              <div className="marlix-dock-note">
                {`渠道商最多 ${MAX_CONCURRENCY} 路并发；间隔用于错开请求发起，避免瞬时打满。`}
              </div>
            </section>
            <BatchEditSection
              value={batchEdit}
              selectedCount={selectedCount}
              cardCount={cards.length}
              onChange={setBatchEdit}
              onApply={applyBatchEdit}
            />
            <MaterialShelf
              shelf={shelf}
              uploading={uploading}
              sound={sound}
              model={editor.model}
              onUpload={(kind, e) => void upload(kind, e)}
              onInsert={(alias) => promptBox.current?.insert(alias)}
              onRemove={removeReference}
            />
            <section className="marlix-card marlix-dock-section">
              <div className="marlix-dock-line">
                <span className="marlix-dock-heading">视频参考素材</span>
                <span className="marlix-badge">暂未开放</span>
              </div>
              <div className="marlix-dock-note">中转接口暂不支持视频参考（videos），开放后再启用。</div>
            </section>
            <section className="marlix-card marlix-dock-section">
              <div className="marlix-dock-line">
                <span className="marlix-dock-heading">任务日志</span>
                <span className="marlix-dock-note">{log.length ? `${log.length} 条` : '暂无日志'}</span>
              </div>
              <div className="marlix-video-log" data-testid="video-log">
                {log.map((entry) => (
                  <div key={entry.id} className={`marlix-video-log-${entry.type}`}>
                    {entry.text}
                  </div>
                ))}
              </div>
            </section>
          </aside>
          <CardArea
            cards={cards}
            selected={selected}
            busy={busy.ids}
            currentId={currentCard?.id}
            runningCount={runningCount}
            canGenerateSelected={anySelected}
            canGenerateAll={anyForAll}
            actions={cardActions}
            onSelect={setSelected}
            onGenerate={generate}
          />
        </div>
      </div>
      {ask && <AskDialog ask={ask} />}
    </div>
  );
}
