// Asset batches driven by the page: the import of a task file into a task of cards, and the generation of chosen
// cards by a small pool of workers, one `generate_asset_batch_item` per card, each result kept in the image-version
// library. A card fails alone; the library's failures never fail a card.
import { errorText, type AssetTask, type ImageVersion } from '../../ipc';
import { baseName, makeId } from '../../helpers/format';
import { isInsufficientCredits } from '../../helpers/status';
import { formatCredits } from '../../helpers/format';
import { invalidatePreviewPaths } from '../../previews/loader';
import type { LogType } from './batch-store';
import {
  assetItemsOf,
  backendForModel,
  canGenerate,
  cardFromTask,
  cardModelId,
  cardSize,
  cardVariant,
  folderOf,
  mergeCardLists,
  refreshedCard,
  versionLabel,
  withCards,
  type AssetItem,
  type CardFacts,
} from './assets';
import type { RunContext } from './runs';
import { newTaskFromForm, normalizeBatchTask, type BatchTask } from './tasks';
import { pageErrorWording } from './wording';

function log(ctx: RunContext, text: string, logType: LogType) {
  ctx.dispatch({ type: 'log', text, logType });
}

async function exists(ctx: RunContext, path: string): Promise<boolean> {
  if (!path) return false;
  try {
    return (await ctx.invoke('local_image_file_exists', { path })) === true;
  } catch {
    return false;
  }
}

/** Whether a reference is missing, checked one after the other up to the first missing one. */
async function missingReference(ctx: RunContext, references: readonly string[]): Promise<boolean> {
  for (const path of references) if (!(await exists(ctx, path))) return true;
  return false;
}

async function cardFacts(ctx: RunContext, output: string, references: readonly string[]): Promise<CardFacts> {
  const [outputExists, missing] = await Promise.all([exists(ctx, output), missingReference(ctx, references)]);
  return { outputExists, missingReference: missing };
}

function taskName(path: string): string {
  const name = baseName(path, '');
  if (!name) return '资产任务';
  return name.replace(/\.jsonl$/i, '') || '资产任务';
}

/** "导入 JSONL 资产". */
export async function importAssetTaskFile(ctx: RunContext) {
  try {
    const path = await ctx.invoke('select_jsonl_file');
    if (!path) return;
    const lines: AssetTask[] = await ctx.invoke('read_asset_jsonl', { path });
    const warnings = lines.flatMap((l) => l.warnings ?? []);
    if (warnings.length) {
      const more = warnings.length > 3 ? `；等 ${warnings.length} 条` : '';
      log(ctx, `JSONL 导入提示：${warnings.slice(0, 3).join('；')}${more}`, 'warning');
    }
    const name = taskName(path);
    const cards = await Promise.all(
      lines.map(async (line) => {
        const references = (line.references ?? []).filter((p) => !!p);
        const asset = line.asset || baseName(line.output, '').replace(/\.[^.]+$/, '') || 'asset';
        const outputExists = await exists(ctx, line.output);
        let versions: ImageVersion[];
        try {
          versions = await ctx.invoke('find_image_versions_by_output', { outputPath: line.output, asset: line.asset });
        } catch {
          versions = [];
        }
        if (outputExists && versions.length === 0) {
          try {
            versions = [await ctx.invoke('archive_image_version', { sourcePath: line.output, task: name, asset })];
          } catch {
            versions = [];
          }
        }
        const missing = await missingReference(ctx, references);
        return cardFromTask(line, { outputExists, missingReference: missing }, versions);
      }),
    );
    const state = ctx.getState();
    const shell = ctx.shell();
    const first = cards[0];
    const backend = backendForModel(first?.model ?? 'gpt-image-2', state.form.backend || shell.primaryBackend);
    const made = newTaskFromForm(state.form, backend, {
      name,
      sourceType: 'jsonl_assets',
      inputDir: folderOf(path),
      prompt: first?.prompt ?? '',
      selectedOfficialSpecial: '',
      backend,
      modelVariant: first ? cardVariant(first) : 'gpt_image2',
      imageSize: first ? cardSize(first) : '2K',
      aspectRatio: first?.aspectRatio ?? '1:1',
      persistent: false,
      batchRunId: makeId('vorel'),
      status: 'draft',
    });
    const task = normalizeBatchTask(withCards({ ...made, outputDir: made.outputDir, assetJsonlPath: path }, cards));
    ctx.dispatch({ type: 'tasks', change: (tasks) => [task, ...tasks], byUser: true });
    ctx.dispatch({ type: 'select-task', task, byUser: true });
    const blocked = cards.filter((c) => c.status === 'blocked').length;
    const done = cards.filter((c) => c.status === 'completed').length;
    log(
      ctx,
      `已导入 JSONL 资产任务：${cards.length} 张${blocked ? `，${blocked} 张等待参考图` : ''}${done ? `，${done} 张输出已存在` : ''}`,
      'success',
    );
  } catch (e) {
    log(ctx, `导入 JSONL 失败：${errorText(e)}`, 'error');
  }
}

function currentTask(ctx: RunContext, id: string): BatchTask | undefined {
  return ctx.getState().tasks.find((t) => t.id === id);
}

/** Stores a whole new card list through the merge that keeps finished results. */
export function storeCards(ctx: RunContext, taskId: string, next: AssetItem[], allowedBack?: ReadonlySet<string>) {
  ctx.dispatch({
    type: 'tasks',
    change: (tasks) =>
      tasks.map((t) => (t.id === taskId ? withCards(t, mergeCardLists(assetItemsOf(t), next, allowedBack)) : t)),
    byUser: true,
  });
}

/** One card changed in place (the generation loop's own updates, version changes). */
export function updateCard(ctx: RunContext, taskId: string, cardId: string, change: (card: AssetItem) => AssetItem) {
  ctx.dispatch({
    type: 'tasks',
    change: (tasks) =>
      tasks.map((t) =>
        t.id === taskId ? withCards(t, assetItemsOf(t).map((c) => (c.id === cardId ? change(c) : c))) : t,
      ),
    byUser: true,
  });
}

/** Generates the given cards of an asset task (all of them when none are named). */
export async function generateAssetCards(ctx: RunContext, given: BatchTask | undefined, cardIds?: readonly string[]) {
  const state = ctx.getState();
  const task = given ?? state.tasks.find((t) => t.id === state.selectedTaskId);
  if (!task || task.sourceType !== 'jsonl_assets') return log(ctx, '请先选择 JSONL 资产批次', 'warning');
  const all = assetItemsOf(currentTask(ctx, task.id) ?? task);
  const refreshed = await Promise.all(all.map(async (c) => refreshedCard(c, await cardFacts(ctx, c.output, c.references))));
  const wanted = cardIds ? new Set(cardIds) : null;
  const chosen = refreshed.filter((c) => (!wanted || wanted.has(c.id)) && canGenerate(c));
  storeCards(ctx, task.id, refreshed);
  if (chosen.length === 0) return log(ctx, '没有可生成的资产卡片，请检查是否已完成、正在生成或参考图缺失', 'warning');

  const runId = task.batchRunId || task.id;
  const shell = ctx.shell();
  const backend = backendForModel(chosen[0].model || 'gpt-image-2', task.backend || shell.primaryBackend);
  try {
    const quote = await ctx.server.quoteGenerateCost(chosen.length, backend, cardModelId(chosen[0], backend), null);
    const cost = Number(quote?.total_cost);
    const credits = ctx.shell().credits;
    if (typeof credits === 'number' && Number.isFinite(cost) && credits < cost) {
      log(ctx, `警告：当前积分 (${formatCredits(credits)}) 可能不足，预计需要 ${formatCredits(cost)}`, 'warning');
    }
  } catch {
    // A generation without a quote still goes ahead.
  }
  ctx.dispatch({ type: 'run-started', runId });
  ctx.dispatch({ type: 'view', change: () => ({ statusLine: '资产生成中', progress: { current: 0, total: chosen.length } }) });
  log(ctx, `开始生成资产卡片：${chosen.length} 张`, 'info');
  const chosenIds = new Set(chosen.map((c) => c.id));
  storeCards(
    ctx,
    task.id,
    refreshed.map((c) => (chosenIds.has(c.id) ? { ...c, status: 'generating', progressText: '等待生成', errorMessage: undefined } : c)),
    chosenIds,
  );

  const positions = new Map(all.map((c, i) => [c.id, i]));
  let cursor = 0;
  let succeeded = 0;
  let failed = 0;
  const workers = Math.max(1, Math.min(task.concurrency || ctx.getState().form.concurrency || 1, chosen.length));
  const work = async () => {
    for (;;) {
      const card = chosen[cursor++];
      if (!card) return;
      updateCard(ctx, task.id, card.id, (c) => ({ ...c, status: 'generating', progressText: '正在生成', errorMessage: undefined }));
      try {
        const reply = await ctx.invoke('generate_asset_batch_item', {
          input: {
            item_id: card.id,
            batch_run_id: runId,
            index: positions.get(card.id) ?? 0,
            total: all.length,
            asset: card.asset,
            asset_type: card.assetType,
            model: cardModelId(card, backend),
            quality: card.quality,
            aspect_ratio: card.aspectRatio,
            references: card.references,
            prompt: card.prompt,
            source: card.source,
            output: card.output,
            backend,
            base_url: '',
            api_key: '',
            cloud_server: ctx.server.getServer(),
            token: ctx.server.getToken() ?? '',
          },
        });
        const kept = {
          creditsCost: reply.creditsCost ?? null,
          cloudTaskId: reply.cloudTaskId ?? null,
          serverResultUrl: reply.serverResultUrl ?? null,
          updatedAt: new Date().toISOString(),
        };
        if (reply.status === 'server_completed_local_failed') {
          failed += 1;
          updateCard(ctx, task.id, card.id, (c) => ({
            ...c,
            ...kept,
            status: 'failed',
            progressText: '服务端已生成，本地保存失败',
            errorMessage: pageErrorWording(reply.errorMessage || '服务端已生成，但客户端下载或保存结果失败'),
          }));
        } else {
          succeeded += 1;
          const saved = reply.outputPath || card.output;
          updateCard(ctx, task.id, card.id, (c) => ({
            ...c,
            ...kept,
            status: 'completed',
            progressText: '已完成',
            errorMessage: undefined,
            outputPath: saved,
          }));
          invalidatePreviewPaths([saved]);
          await archiveResult(ctx, task, card, saved);
        }
      } catch (e) {
        failed += 1;
        const text = errorText(e);
        updateCard(ctx, task.id, card.id, (c) => ({
          ...c,
          status: 'failed',
          progressText: text.includes('服务端已生成') ? '服务端已生成，本地保存失败' : '失败',
          errorMessage: pageErrorWording(text),
          updatedAt: new Date().toISOString(),
        }));
        if (isInsufficientCredits(text)) ctx.shell().openRecharge();
      }
      ctx.dispatch({ type: 'view', change: () => ({ progress: { current: succeeded + failed, total: chosen.length } }) });
    }
  };
  await Promise.all(Array.from({ length: workers }, work));
  log(ctx, `资产生成完成：成功 ${succeeded}，失败 ${failed}`, failed > 0 ? 'warning' : 'success');
  ctx.dispatch({ type: 'view', change: () => ({ statusLine: `资产完成 ${succeeded}/${chosen.length}`, selection: new Set() }) });
  ctx.dispatch({ type: 'run-ended', runId });
  ctx.shell().refreshCredits();
}

async function archiveResult(ctx: RunContext, task: BatchTask, card: AssetItem, saved: string) {
  try {
    const archived = await ctx.invoke('archive_image_version', { sourcePath: saved, task: task.name, asset: card.asset });
    let versions: ImageVersion[];
    try {
      versions = await ctx.invoke('find_image_versions_by_output', { outputPath: card.output, asset: card.asset });
    } catch {
      versions = [archived];
    }
    const active = versions.length ? versions[versions.length - 1].version : archived.version;
    updateCard(ctx, task.id, card.id, (c) => ({ ...c, versions, activeVersion: active }));
  } catch (e) {
    log(ctx, `版本库归档失败（不影响输出文件）：${card.asset} — ${errorText(e)}`, 'warning');
  }
}

/** The chosen card's versions, read again whenever it or the task changes. */
export async function loadCardVersions(ctx: RunContext, task: BatchTask, card: AssetItem) {
  try {
    const versions = card.outputPath
      ? await ctx.invoke('find_image_versions_by_output', { outputPath: card.outputPath, asset: card.asset })
      : await ctx.invoke('list_image_versions', { task: task.name, asset: card.asset });
    updateCard(ctx, task.id, card.id, (c) => {
      const active = versions.some((v) => v.version === c.activeVersion)
        ? c.activeVersion
        : versions.length
          ? versions[versions.length - 1].version
          : null;
      const same = c.activeVersion === active && JSON.stringify(c.versions) === JSON.stringify(versions);
      return same ? c : { ...c, versions, activeVersion: active };
    });
  } catch {
    // Nothing changes.
  }
}

export async function activateCardVersion(ctx: RunContext, task: BatchTask, card: AssetItem, version: ImageVersion) {
  if (!card.output) return log(ctx, '该卡片缺少输出路径，无法切换版本', 'warning');
  try {
    const written = await ctx.invoke('activate_image_version', { archivedPath: version.archivedPath, outputPath: card.output });
    invalidatePreviewPaths([card.output, written].filter(Boolean));
    updateCard(ctx, task.id, card.id, (c) => ({
      ...c,
      activeVersion: version.version,
      outputPath: written || c.output,
      updatedAt: new Date().toISOString(),
    }));
    log(ctx, `已切换 ${card.asset} 输出位为 ${versionLabel(version.version)}`, 'success');
  } catch (e) {
    log(ctx, `切换版本失败：${errorText(e)}`, 'error');
  }
}
