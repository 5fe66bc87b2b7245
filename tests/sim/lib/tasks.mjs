// Generation tasks of every service, their time-driven state and their results. A task's state is read
// from the simulated clock whenever someone asks, so speeding the clock up speeds every task up.
import { makeResultImage, makeResultVideo } from './media.mjs';
import { nextId, origin } from './sim.mjs';

export function createTask(sim, fields) {
  const task = {
    id: fields.id ?? nextId(sim, 'task', 'task_'),
    created: sim.clock.now(),
    queued_ms: 0,
    duration_ms: 0,
    outcome: 'completed',
    error_message: null,
    forced: {},
    inputs: [],
    prompt: '',
    aspect_ratio: '',
    result_format: 'png',
    result_url: null,
    refunded: false,
    cost: 0,
    ...fields,
  };
  sim.tasks.set(task.id, task);
  return task;
}

// Makes the result file once and serves it from the file host under /results/.
export function ensureResult(sim, task) {
  if (task.result_url) return task.result_url;
  const made =
    task.result_format === 'mp4'
      ? makeResultVideo({ inputs: task.inputs, prompt: task.prompt, source: task.service, taskId: task.id, durationSeconds: task.video_seconds })
      : makeResultImage({ format: task.result_format, inputs: task.inputs, prompt: task.prompt, aspectRatio: task.aspect_ratio, source: task.service, taskId: task.id });
  const path = `/results/${encodeURIComponent(task.id)}${made.ext}`;
  sim.blobs.set(path, { bytes: made.bytes, contentType: made.contentType });
  task.result_url = `${origin(sim, 'files')}${path}`;
  task.result_stamp = made.stamp;
  return task.result_url;
}

// → { status: "queued" | "running" | "completed" | "failed" | "refunded" | …forced, progress, result_url, error_message }
export function taskState(sim, task) {
  const elapsed = sim.clock.now() - task.created;
  const forced = task.forced;
  let status = forced.status;
  if (!status) {
    if (elapsed < task.queued_ms) status = 'queued';
    else if (elapsed < task.duration_ms) status = 'running';
    else status = task.outcome;
  }
  const timeProgress = task.duration_ms > 0 ? Math.floor((elapsed / task.duration_ms) * 100) : 100;
  const progress = forced.progress ?? (status === 'completed' ? 100 : Math.max(0, Math.min(99, timeProgress)));
  if (status === 'refunded' && !task.refunded && task.owner) {
    task.refunded = true;
    sim.accounts.credit(sim.accounts.get(task.owner), task.cost);
  }
  const result_url = forced.result_url !== undefined ? forced.result_url : status === 'completed' ? ensureResult(sim, task) : null;
  const error_message = status === 'failed' || status === 'refunded' ? forced.error_message ?? task.error_message : null;
  return { status, progress, result_url, error_message };
}

// The bytes behind an address the simulator handed out (file host, image hosts), or null.
export function blobForAddress(sim, address) {
  if (typeof address !== 'string') return null;
  let path;
  try {
    path = new URL(address).pathname;
  } catch {
    return null;
  }
  const blob = sim.blobs.get(path) ?? sim.blobs.get(encodeURI(decodeURIComponentSafe(path)));
  return blob ? blob.bytes : null;
}

function decodeURIComponentSafe(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}
