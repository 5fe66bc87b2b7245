// "xais": task submission, the event stream that reports progress and the attachment key, and the
// address request for that key. Submission and waiting live on two origins, as the settings keep them.
import { json, sseEvent } from './respond.mjs';
import { nextId } from './sim.mjs';
import { createTask, taskState, blobForAddress } from './tasks.mjs';

const unauthorized = () => json(401, { error: 'invalid service key' });
const keyOk = (ctx) => ctx.header('authorization') === `Bearer ${ctx.sim.config.keys.xais}`;

function start(ctx) {
  const { sim } = ctx;
  if (!keyOk(ctx)) return unauthorized();
  let body;
  try {
    body = JSON.parse(ctx.body.toString('utf8'));
  } catch {
    return json(400, { error: 'invalid json body' });
  }
  if (!body || typeof body !== 'object' || typeof body.prompt !== 'string') return json(400, { error: 'prompt is required' });
  const refs = Array.isArray(body.ref) ? body.ref : [];
  const outputFormat = body.custom_field?.outputFormat;
  const task = createTask(sim, {
    id: nextId(sim, 'xais', 'xt'),
    service: 'xais',
    body,
    inputs: refs.map((r) => blobForAddress(sim, r)),
    prompt: body.prompt,
    aspect_ratio: typeof body.ratio === 'string' ? body.ratio : '',
    result_format: outputFormat === 'image/png' ? 'png' : 'jpeg',
    duration_ms: sim.config.xais_task_ms,
    request_id: ctx.header('x-request-id') ?? null,
  });
  task.att_key = `att-${task.id}`;
  return json(200, { code: 0, msg: 'ok', data: { id: task.id } });
}

// Progress every interval, then the key once the task is done; an error event when it failed.
async function* progressStream(sim, task, signal) {
  const opened = sim.clock.now();
  for (;;) {
    const state = taskState(sim, task);
    if (state.status === 'failed' || state.status === 'refunded') {
      yield sseEvent({ error: state.error_message ?? '生成失败' });
      return;
    }
    if (state.status === 'completed') {
      yield sseEvent({ progress: 100, status: 'completed' });
      yield sseEvent({ result: [task.att_key] });
      return;
    }
    yield sseEvent({ progress: Math.max(1, Math.min(99, state.progress)), status: 'running' });
    const maxOpen = sim.config.xais_stream_max_ms;
    if (maxOpen !== null && sim.clock.now() - opened >= maxOpen) return;
    const untilDone = task.duration_ms - (sim.clock.now() - task.created);
    const interval = sim.config.xais_progress_interval_ms;
    await sim.clock.sleep(untilDone > 0 ? Math.min(interval, untilDone) : interval, signal);
    if (signal.aborted) return;
  }
}

function wait(ctx) {
  const { sim } = ctx;
  if (!keyOk(ctx)) return unauthorized();
  const task = sim.tasks.get(ctx.query.get('id') ?? '');
  if (!task || task.service !== 'xais') return json(404, { error: 'task not found' });
  return {
    status: 200,
    headers: [['Content-Type', 'text/event-stream'], ['Cache-Control', 'no-cache']],
    stream: progressStream(sim, task, ctx.signal),
    end: 'close',
  };
}

function attUrls(ctx) {
  const { sim } = ctx;
  if (!keyOk(ctx)) return unauthorized();
  const key = ctx.query.get('att') ?? '';
  const task = [...sim.tasks.values()].find((t) => t.service === 'xais' && t.att_key === key);
  if (!task) return json(404, { error: 'attachment not found' });
  const state = taskState(sim, task);
  if (state.status !== 'completed') return json(404, { error: 'attachment not ready' });
  return json(200, { raw: state.result_url });
}

export const xaisSubmitRoutes = [{ method: 'POST', path: '/xais/workerTaskStart', id: 'xais.start', handler: start }];
export const xaisWaitRoutes = [
  { method: 'GET', path: '/xais/workerTaskWait', id: 'xais.wait', taskId: (ctx) => ctx.query.get('id'), handler: wait },
  { method: 'GET', path: '/xais/attUrls', id: 'xais.att', taskId: (ctx) => ctx.query.get('att'), handler: attUrls },
];
