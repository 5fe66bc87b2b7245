// A video task file turned into a new batch of cards: which inputs become materials, which mark a card as missing
// material, which outputs already have saved versions. The core's checks are handed in, so the rules run in tests
// without a core.
import type { VideoTask } from '../../ipc';
import { baseName, formatClock, makeId } from '../../helpers/format';
import { DEFAULT_MODEL, DURATIONS, RATIOS, isVideoModel, type VideoBatch, type VideoCard, type VideoReference } from './model';
import { assignReferenceAliases, lowerImageAliases } from './aliases';

export interface ImportChecks {
  imageExists: (path: string) => Promise<boolean>;
  listVersions: (output: string) => Promise<string[]>;
}

export interface ImportedBatch {
  batch: VideoBatch;
  blocked: number;
  completed: number;
  /** "{card}：时长 5s 已调整为 6s", one for each card whose duration is not one the editor offers. */
  adjusted: string[];
}

const DEFAULT_DURATION = 15;

/** The offered duration nearest to the asked one (the longer of two as near); none asked is the default. */
export function snapDuration(asked: unknown): number {
  if (typeof asked !== 'number' || !Number.isFinite(asked) || asked <= 0) return DEFAULT_DURATION;
  let best: number = DURATIONS[0];
  for (const d of DURATIONS) if (Math.abs(d - asked) <= Math.abs(best - asked)) best = d;
  return best;
}

function inputKind(type: string, slot: string): string {
  const kind = type.trim().toLowerCase();
  if (kind) return kind;
  const s = slot.toLowerCase();
  if (s.startsWith('@audio')) return 'audio';
  if (s.startsWith('@video')) return 'video';
  return 'image';
}

const SILENT = new Set(['none', 'mute', 'silent', 'no_audio']);

function soundOn(audio: string): boolean {
  const a = audio.trim().toLowerCase();
  return a !== '' && !SILENT.has(a);
}

function modeOf(mode: string): string {
  const m = mode.trim().toUpperCase();
  if (m === 'I2V') return 'image2video';
  if (m === 'T2V') return 'text2video';
  if (m === 'KEYFRAME' || m === 'FLF' || m === 'FRAMES') return 'frames2video';
  return 'auto';
}

/** The batch's name: the file's name without a final ".jsonl", else a time-stamped one. */
export function importedBatchName(path: string, now: Date): string {
  const name = baseName(path, '').replace(/\.jsonl$/i, '');
  return name || `视频批次 ${formatClock(now)}`;
}

export async function buildImportedBatch(
  path: string,
  tasks: readonly VideoTask[],
  checks: ImportChecks,
  now: Date = new Date(),
): Promise<ImportedBatch> {
  const at = now.toISOString();
  // Each path is checked once per import; a check that fails counts as a missing file.
  const seen = new Map<string, Promise<boolean>>();
  const exists = (p: string) => {
    let known = seen.get(p);
    if (!known) {
      known = checks.imageExists(p).catch(() => false);
      seen.set(p, known);
    }
    return known;
  };
  const cards: VideoCard[] = [];
  let blocked = 0;
  let completed = 0;
  const adjusted: string[] = [];
  for (const task of tasks) {
    const references: VideoReference[] = [];
    const unsupported: string[] = [];
    let missing = false;
    for (const input of task.inputs) {
      const kind = inputKind(input.type ?? '', input.slot ?? '');
      if (kind !== 'image') {
        missing = true;
        unsupported.push(`${input.slot || '未命名'}(${kind})`);
        continue;
      }
      const file = (input.path ?? '').trim();
      if (!file || !(await exists(file))) {
        missing = true;
        continue;
      }
      references.push({
        assetId: '',
        kind: 'image',
        url: '',
        localPath: file,
        name: baseName(file, '') || 'reference.png',
        alias: '',
        createdAt: at,
      });
    }
    const output = (task.output ?? '').trim();
    const versions = output ? await checks.listVersions(output).catch(() => [] as string[]) : [];
    const status = versions.length > 0 ? 'completed' : missing ? 'blocked' : 'draft';
    if (status === 'completed') completed += 1;
    if (status === 'blocked') blocked += 1;
    const errorMessage =
      status !== 'blocked'
        ? null
        : unsupported.length > 0
          ? `当前视频生成适配暂不支持这些参考素材：${unsupported.join('、')}`
          : '参考图缺失，请修正 refs/inputs 路径后重新导入';
    const duration = snapDuration(task.duration);
    if (typeof task.duration === 'number' && task.duration > 0 && task.duration !== duration) {
      adjusted.push(`${(task.task ?? '').trim() || `第 ${cards.length + 1} 张`}：时长 ${task.duration}s 已调整为 ${duration}s`);
    }
    cards.push({
      id: makeId('video-card'),
      name: (task.task ?? '').trim(),
      prompt: lowerImageAliases(task.prompt ?? ''),
      model: isVideoModel(task.model) ? task.model : DEFAULT_MODEL,
      ratio: (RATIOS as readonly string[]).includes(task.ratio) ? task.ratio : '9:16',
      duration,
      enableSound: soundOn(task.parameters?.audio ?? ''),
      videoMode: modeOf(task.parameters?.mode ?? ''),
      references: assignReferenceAliases(references),
      status,
      serverTaskId: null,
      errorMessage,
      creditsCost: null,
      outputTarget: output || null,
      savedVersions: versions,
      lastSavedResultUrl: null,
      saveError: null,
      createdAt: at,
      updatedAt: at,
    });
  }
  const batch: VideoBatch = {
    id: makeId('video-batch'),
    name: importedBatchName(path, now),
    cards,
    references: (cards[0]?.references ?? []).map((ref) => ({ ...ref })),
    createdAt: at,
    updatedAt: at,
  };
  return { batch, blocked, completed, adjusted };
}

/** "JSONL 导入提示：" with the first three warnings and how many more there are. */
export function importWarningLine(tasks: readonly VideoTask[]): string | null {
  const warnings = tasks.flatMap((task) => task.warnings ?? []);
  if (warnings.length === 0) return null;
  const more = warnings.length > 3 ? `；等 ${warnings.length} 条` : '';
  return `JSONL 导入提示：${warnings.slice(0, 3).join('；')}${more}`;
}
