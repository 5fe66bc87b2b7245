// A task record as the core answers it, and a scripted transport: each command call waits until the test answers
// it, events go to the listeners the page registered, and the test decides every order.
import type { SingleFrameEvent, Transport } from '../../ipc';
import type { Candidate, Task } from './model';

export function makeTask(overrides: Partial<Task> = {}): Task {
  return {
    id: 'single-task-1',
    sourceType: 'blank',
    sourceImagePath: null,
    currentImagePath: null,
    inputImageUrl: null,
    maskImageUrl: null,
    inputImageUploadWidth: null,
    inputImageUploadHeight: null,
    maskImageUploadWidth: null,
    maskImageUploadHeight: null,
    uploadCacheVersion: null,
    references: [],
    maskPath: null,
    prompt: '把背景换成海边',
    officialSpecialId: null,
    officialSpecialName: null,
    backend: 'xais',
    model: 'Nano_Banana_Pro_4K_0',
    aspectRatio: '1:1',
    imageSize: '4K',
    marlixPreviewQuality: 'high',
    marlixPreviewModeration: 'low',
    status: 'draft',
    errorMessage: null,
    sourceBatchRunId: null,
    sourceBatchItemId: null,
    outputTargetPath: null,
    stagingDir: null,
    createdAt: '2026-12-15 10:00:00',
    updatedAt: '2026-12-15 10:00:00',
    candidates: [],
    ...overrides,
  };
}

export function makeCandidate(id: string, createdAt: string, overrides: Partial<Candidate> = {}): Candidate {
  return {
    id,
    taskId: 'single-task-1',
    path: `/data/single_frame/candidates/${id}.png`,
    prompt: '把背景换成海边',
    officialSpecialId: null,
    backend: 'xais',
    model: 'Nano_Banana_Pro_4K_0',
    params: null,
    creditsCost: 2,
    cloudTaskId: `cloud-${id}`,
    status: 'generated',
    createdAt,
    ...overrides,
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  answer: (value: unknown) => void;
  fail: (text: string) => void;
}

export function scriptedTransport() {
  const calls: Call[] = [];
  const handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const waiting: Array<{ cmd: string; count: number; resolve: () => void }> = [];
  const wake = () => {
    for (const w of [...waiting]) {
      if (calls.filter((c) => c.cmd === w.cmd).length >= w.count) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve();
      }
    }
  };
  const transport: Transport = {
    kind: 'browser',
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        calls.push({ cmd, args, answer: resolve, fail: reject });
        wake();
      });
    },
    async listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return async () => {
        set.delete(handler);
      };
    },
    assetUrl: (path) => `asset://${path}`,
  };
  return {
    transport,
    calls,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    /** Resolves once `count` calls of `cmd` were made. */
    until(cmd: string, count: number): Promise<void> {
      return new Promise((resolve) => {
        waiting.push({ cmd, count, resolve });
        wake();
      });
    },
    emit(payload: SingleFrameEvent) {
      for (const h of handlers.get('single-frame-event') ?? []) h({ event: 'single-frame-event', payload });
    },
  };
}

/** Lets every promise callback already due run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
