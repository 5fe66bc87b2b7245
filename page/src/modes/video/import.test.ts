import { describe, expect, it } from 'vitest';
import type { VideoTask } from '../../ipc';
import { buildImportedBatch } from './import';

const task = (over: Partial<VideoTask>): VideoTask => ({
  task: 'shot',
  model: 'sd2-1080p',
  ratio: '16:9',
  duration: 10,
  parameters: { mode: 'i2v', shots: null, quality: '', audio: 'ambient' },
  inputs: [],
  prompt: '',
  output: '',
  warnings: [],
  legacyFormat: false,
  ...over,
});

describe('task-file import durations', () => {
  it('a duration the editor does not offer is snapped to the nearest offered one, and the import says so', async () => {
    const durations = [5, 7, 4, 100, 1, 11, null];
    const { batch, adjusted } = await buildImportedBatch(
      '/t/d.jsonl',
      durations.map((duration, i) => task({ task: `s${i}`, duration })),
      { imageExists: () => Promise.resolve(true), listVersions: () => Promise.resolve([]) },
    );
    expect(batch.cards.map((c) => c.duration)).toEqual([6, 8, 4, 15, 4, 12, 15]);
    expect(adjusted).toEqual([
      's0：时长 5s 已调整为 6s',
      's1：时长 7s 已调整为 8s',
      's3：时长 100s 已调整为 15s',
      's4：时长 1s 已调整为 4s',
      's5：时长 11s 已调整为 12s',
    ]);
  });
});
