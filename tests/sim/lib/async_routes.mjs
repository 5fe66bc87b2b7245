// "ai521" and "dbgoc": submission and polling of image tasks on /v1/videos. Both speak the same protocol
// on their own origins; ai521 answers with `id` and `video_url`, dbgoc with `task_id` and `url`, which
// covers both forms the client reads.
import { json } from './respond.mjs';
import { nextId } from './sim.mjs';
import { createTask, taskState, blobForAddress } from './tasks.mjs';

function routesFor(service) {
  const keyOk = (ctx) => ctx.header('authorization') === `Bearer ${ctx.sim.config.keys[service]}`;
  const unauthorized = () => json(401, { error: { code: 'invalid_api_key', message: 'Invalid API key' } });

  const submit = (ctx) => {
    const { sim } = ctx;
    if (!keyOk(ctx)) return unauthorized();
    let body;
    try {
      body = JSON.parse(ctx.body.toString('utf8'));
    } catch {
      return json(400, { error: { code: 'invalid_request', message: 'body is not JSON' } });
    }
    if (!body || typeof body !== 'object' || typeof body.prompt !== 'string') {
      return json(400, { error: { code: 'invalid_request', message: 'prompt is required' } });
    }
    const urls = Array.isArray(body.image_urls) ? body.image_urls : [];
    const task = createTask(sim, {
      id: nextId(sim, service, `${service}-`),
      service,
      body,
      inputs: urls.map((u) => blobForAddress(sim, u)),
      prompt: body.prompt,
      aspect_ratio: typeof body.aspect_ratio === 'string' ? body.aspect_ratio : '',
      duration_ms: sim.config.async_task_ms,
    });
    const idMember = service === 'dbgoc' ? { task_id: task.id } : { id: task.id };
    return json(200, { ...idMember, object: 'video', model: body.model ?? null, status: 'queued', progress: 0 });
  };

  const poll = (ctx) => {
    const { sim } = ctx;
    if (!keyOk(ctx)) return unauthorized();
    const id = ctx.params[0];
    const task = sim.tasks.get(id);
    if (!task || task.service !== service) return json(404, { error: { code: 'not_found', message: `task ${id} not found` } });
    const state = taskState(sim, task);
    const head = { id: task.id, object: 'video', model: task.body.model ?? null };
    if (state.status === 'completed') {
      const address = service === 'dbgoc' ? { url: state.result_url } : { video_url: state.result_url };
      return json(200, { ...head, status: 'completed', progress: 100, ...address });
    }
    if (state.status === 'failed' || state.status === 'refunded') {
      return json(200, { ...head, status: 'failed', progress: state.progress, error: { code: 'generation_failed', message: state.error_message ?? 'generation failed' } });
    }
    return json(200, { ...head, status: state.status === 'queued' ? 'queued' : 'processing', progress: state.progress });
  };

  return [
    { method: 'POST', path: '/v1/videos', id: `${service}.submit`, handler: submit },
    { method: 'GET', path: /^\/v1\/videos\/([^/]+)$/, id: `${service}.poll`, taskId: (ctx) => ctx.params[0], handler: poll },
  ];
}

export const ai521Routes = routesFor('ai521');
export const dbgocRoutes = routesFor('dbgoc');
