// The video mode's work on behalf of its screen: the engine for the mount (./useVideoEngine.ts) and the changes
// of batches, cards, materials, imports and batch edits. The screen's own state is one store (./view-store.ts);
// the workspace is the page-long store of ./session.ts.
import { useRef, useState, type ChangeEvent } from 'react';
import { useAsk } from '../../components/AskDialog';
import { baseName, makeId } from '../../helpers/format';
import { openPath, openUrl, revealItemInDir } from '../../helpers/shell-requests';
import { errorText, invoke } from '../../ipc';
import { serverClient } from '../../server/server-client';
import { useShellServices } from '../shared/shell-services';
import { useStoreState } from '../shared/store';
import { batchEditOf, copies, editorOf, newBatch, START_BATCH_EDIT, START_EDITOR, type Editor } from './editor';
import { buildImportedBatch, importWarningLine } from './import';
import { aliasRenames, assignReferenceAliases, rewritePromptAliases } from './aliases';
import {
  DURATIONS,
  cardQualifies,
  isCardRunning,
  modelHasSound,
  stemOf,
  type VideoBatch,
  type VideoCard,
  type VideoReference,
} from './model';
import type { PromptBoxHandle } from './PromptBox';
import { videoSession } from './session';
import type { CardActions } from './VideoCardView';
import { createVideoView } from './view-store';
import { useVideoEngine } from './useVideoEngine';

export function useVideoController(onBalanceChanged?: () => void) {
  const shell = useShellServices();
  const { store } = videoSession();
  const batches = useStoreState({ subscribe: store.subscribe, getState: store.getSnapshot });
  const [view] = useState(() => createVideoView(store));
  const { currentBatchId, currentCardId, selected, editor, batchEdit, settings, notice, log, quote, uploading, busy, settingsError } =
    useStoreState(view);
  const {
    setCurrentBatchId,
    setCurrentCardId,
    setSelected,
    setEditor,
    setBatchEdit,
    setNotice,
    setUploading,
  } = view.set;
  const { ask, confirm } = useAsk();
  const promptBox = useRef<PromptBoxHandle>(null);
  const { engineRef, addLog, changeSettings, runQuote } = useVideoEngine(view, editor, onBalanceChanged ?? shell.refreshCredits);

  const currentBatch = batches.find((b) => b.id === currentBatchId) ?? batches[0];
  const currentCard = currentBatch?.cards.find((c) => c.id === currentCardId) ?? null;
  const shelf = currentBatch?.references ?? [];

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
      const { batch, blocked, completed, adjusted } = await buildImportedBatch(path, tasks, {
        imageExists: (p) => invoke('local_image_file_exists', { path: p }),
        listVersions: (output) => invoke('list_video_versions', { output }),
      });
      if (adjusted.length) addLog(`时长只能是 ${DURATIONS.join('/')} 秒，已就近调整：${adjusted.join('；')}`, 'warning');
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

  const cards = currentBatch?.cards ?? [];
  const imageRefs = shelf.filter((r) => r.kind !== 'audio');
  const sound = modelHasSound(editor.model);
  const blankPrompt = !editor.prompt.trim();
  const anyForAll = cards.some((c) => c.status !== 'completed' && cardQualifies(c));
  const anySelected = cards.some((c) => selected.has(c.id) && cardQualifies(c));
  const runningCount = cards.filter((c) => isCardRunning(c.status)).length;
  const selectedCount = cards.filter((c) => selected.has(c.id)).length;
  const storageNotice = store.writeError ?? settingsError;

  return {
    batches,
    currentBatch,
    currentCard,
    shelf,
    cards,
    imageRefs,
    sound,
    blankPrompt,
    anyForAll,
    anySelected,
    runningCount,
    selectedCount,
    storageNotice,
    selected,
    editor,
    batchEdit,
    settings,
    notice,
    log,
    quote,
    uploading,
    busy,
    ask,
    promptBox,
    setEditor,
    setBatchEdit,
    setSelected,
    edit,
    runQuote,
    changeSettings,
    changeCard,
    createBatch,
    deleteBatch,
    makeCurrentBatch,
    createCard,
    generate,
    upload,
    removeReference,
    importTasks,
    applyBatchEdit,
    cardActions,
  };
}

export type VideoController = ReturnType<typeof useVideoController>;
