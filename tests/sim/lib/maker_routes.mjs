// The maker's server: log-in and account, quotes, media store, generation tasks (billing, synchronous,
// page video tasks), refunds, fixed catalogues and recharge orders.
import { json, text } from './respond.mjs';
import { parseMultipart } from './multipart.mjs';
import { nextId, origin } from './sim.mjs';
import { createTask, taskState } from './tasks.mjs';

const decode = (s) => {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
};

function readJson(ctx) {
  try {
    return { value: JSON.parse(ctx.body.toString('utf8')) };
  } catch {
    return { error: json(422, { detail: '请求体不是有效的 JSON' }) };
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// → { user } or { error: record }
function authenticate(ctx) {
  const { user, error } = ctx.sim.accounts.authenticate(ctx.header('authorization'));
  if (user) return { user };
  const detail = error === 'missing' ? '未登录' : '登录已过期，请重新登录';
  return { error: json(401, { detail }) };
}

export function costOf(pricing, { image_count, backend, official_special_id, duration }) {
  const count = typeof image_count === 'number' && image_count >= 0 ? image_count : 1;
  let unit = pricing.image;
  if (typeof official_special_id === 'string' && official_special_id.trim()) unit = pricing.official_special;
  else if (backend === 'seedance2' || typeof duration === 'number') {
    unit = pricing.video_per_second * (typeof duration === 'number' ? duration : 5);
  }
  return Math.round(unit * count * 1000) / 1000;
}

const insufficient = () => json(402, { detail: '积分不足' });

function login(ctx) {
  const { value, error } = readJson(ctx);
  if (error) return error;
  const { username, password } = isObject(value) ? value : {};
  const session = typeof username === 'string' && typeof password === 'string' ? ctx.sim.accounts.login(username, password) : null;
  if (session) {
    const { user, token } = session;
    return json(200, { token, token_type: 'bearer', user: { id: user.id, username: user.username, credits: user.credits } });
  }
  switch (ctx.sim.config.login_failure) {
    case '401': return json(401, { detail: '用户名或密码错误' });
    case '500': return text(500, '<html><body><h1>Internal Server Error</h1></body></html>', 'text/html');
    default: return json(400, { detail: '用户名或密码错误' });
  }
}

function me(ctx) {
  const { user, error } = authenticate(ctx);
  if (error) return error;
  return json(200, { id: user.id, username: user.username, credits: user.credits });
}

function quote(ctx) {
  const { error: authError } = authenticate(ctx);
  if (authError) return authError;
  const { value, error } = readJson(ctx);
  if (error) return error;
  if (!isObject(value) || typeof value.image_count !== 'number') return json(422, { detail: 'image_count 必须是数字' });
  const total = costOf(ctx.sim.config.pricing, value);
  return json(200, { total_cost: total, unit_cost: value.image_count > 0 ? total / value.image_count : 0, image_count: value.image_count });
}

function mediaUpload(ctx) {
  const { sim } = ctx;
  const { error: authError } = authenticate(ctx);
  if (authError) return authError;
  const { parts } = parseMultipart(ctx.body, ctx.header('content-type'));
  const file = parts.find((p) => p.name === 'file' && p.filename !== null);
  if (!file) return json(422, { detail: '缺少文件字段 file' });
  const kind = parts.find((p) => p.name === 'kind' && p.filename === null)?.bytes.toString('utf8') ?? 'originals';
  const assetId = nextId(sim, 'asset', 'A');
  const n = sim.counters.asset;
  const path = `/media/${n}/${encodeURIComponent(file.filename || 'upload')}`;
  sim.blobs.set(path, { bytes: file.bytes, contentType: file.contentType ?? 'application/octet-stream' });
  sim.assets.set(assetId, { path, kind });
  return json(200, { assetId, url: `${origin(sim, 'files')}${path}` });
}

// Billing has no `execute`; a page video task carries `background` true; the rest generate at once.
export function taskKind(ctx) {
  let body;
  try {
    body = JSON.parse(ctx.body.toString('utf8'));
  } catch {
    return null;
  }
  if (!isObject(body)) return null;
  if (!('execute' in body) || body.execute !== true) return 'generate.billing';
  return body.background === true ? 'generate.video' : 'generate.sync';
}

async function generateTask(ctx) {
  const { sim } = ctx;
  const { user, error: authError } = authenticate(ctx);
  if (authError) return authError;
  const { value: body, error } = readJson(ctx);
  if (error) return error;
  if (!isObject(body)) return json(422, { detail: '请求体必须是 JSON 对象' });
  const kind = taskKind(ctx);
  const cost = costOf(sim.config.pricing, { ...body, image_count: 1 });

  if (kind === 'generate.billing') {
    if (!sim.accounts.charge(user, cost)) return insufficient();
    const task = createTask(sim, { service: 'maker', kind: 'billing', owner: user.username, cost, body, forced: { status: 'billed' } });
    return json(200, { task_id: task.id, credits_cost: cost });
  }

  const ids = Array.isArray(body.input_asset_ids) ? body.input_asset_ids : [];
  const missing = ids.find((id) => !sim.assets.has(id));
  if (missing !== undefined) return json(400, { detail: `素材不存在：${missing}` });
  const inputs = ids.map((id) => sim.blobs.get(sim.assets.get(id).path)?.bytes ?? null);
  const isVideo = body.backend === 'seedance2';
  const common = {
    service: 'maker',
    owner: user.username,
    cost,
    body,
    inputs,
    prompt: typeof body.prompt === 'string' ? body.prompt : '',
    aspect_ratio: typeof body.aspect_ratio === 'string' ? body.aspect_ratio : '',
    result_format: isVideo ? 'mp4' : sim.config.server_result_format === 'jpeg' ? 'jpeg' : 'png',
    video_seconds: typeof body.duration === 'number' ? body.duration : 5,
  };
  if (!sim.accounts.charge(user, cost)) return insufficient();

  if (kind === 'generate.video') {
    const task = createTask(sim, {
      ...common,
      kind: 'video',
      queued_ms: sim.config.video_queued_ms,
      duration_ms: sim.config.video_task_ms,
      outcome: sim.config.video_outcome,
      error_message: sim.config.video_error_message,
    });
    const state = taskState(sim, task);
    return json(200, { task_id: task.id, status: state.status, canonical_backend: 'seedance2', result_url: state.result_url, credits_cost: cost });
  }

  const task = createTask(sim, { ...common, kind: 'sync', duration_ms: sim.config.generation_ms });
  await sim.clock.sleep(sim.config.generation_ms, ctx.signal);
  const state = taskState(sim, task);
  if (state.status !== 'completed') {
    return json(500, { detail: state.error_message ?? `生成失败（${state.status}）` });
  }
  return json(200, { task_id: task.id, status: 'completed', canonical_backend: body.backend ?? null, result_url: state.result_url, credits_cost: cost });
}

function ownTask(ctx, user, id) {
  const task = ctx.sim.tasks.get(id);
  return task && task.service === 'maker' && task.owner === user.username ? task : null;
}

function taskStatus(ctx) {
  const { user, error } = authenticate(ctx);
  if (error) return error;
  const task = ownTask(ctx, user, decode(ctx.params[0]));
  if (!task) return json(404, { detail: '任务不存在' });
  const state = taskState(ctx.sim, task);
  return json(200, {
    task_id: task.id,
    status: state.status,
    progress: state.progress,
    result_url: state.result_url,
    error_message: state.error_message,
    credits_cost: task.cost,
  });
}

function refund(ctx) {
  const { user, error: authError } = authenticate(ctx);
  if (authError) return authError;
  const { value, error } = readJson(ctx);
  if (error) return error;
  const id = isObject(value) && typeof value.task_id === 'string' ? value.task_id : '';
  if (!id) return json(422, { detail: 'task_id 必填' });
  const task = ownTask(ctx, user, id);
  if (!task) return json(404, { detail: '任务不存在' });
  const refunded = task.refunded ? 0 : task.cost;
  if (!task.refunded) {
    task.refunded = true;
    ctx.sim.accounts.credit(user, task.cost);
  }
  return json(200, { success: true, task_id: id, refunded_credits: refunded, credits: user.credits });
}

const fixed = (key) => (ctx) => json(200, ctx.sim.config[key]);

// Recharge: price = amount × yuan per credit × discount (0.9 from 500 credits, 0.85 from 1000).
function priceOf(pricing, amount) {
  const rate = amount >= 1000 ? 0.85 : amount >= 500 ? 0.9 : 1;
  const original = Math.round(amount * pricing.yuan_per_credit * 100) / 100;
  return { price_yuan: Math.round(original * rate * 100) / 100, original_price_yuan: original, discount_rate: rate };
}

function readAmount(ctx) {
  const { value, error } = readJson(ctx);
  if (error) return { error };
  const amount = isObject(value) ? value.amount : undefined;
  if (!Number.isInteger(amount) || amount <= 0) return { error: json(422, { detail: '充值积分数量无效' }) };
  return { amount };
}

function rechargeCalculate(ctx) {
  const { error: authError } = authenticate(ctx);
  if (authError) return authError;
  const { amount, error } = readAmount(ctx);
  if (error) return error;
  return json(200, { amount, ...priceOf(ctx.sim.config.pricing, amount) });
}

function rechargeCreate(ctx) {
  const { sim } = ctx;
  const { user, error: authError } = authenticate(ctx);
  if (authError) return authError;
  const { amount, error } = readAmount(ctx);
  if (error) return error;
  const id = nextId(sim, 'order', 'R');
  const order = {
    order_id: id,
    owner: user.username,
    amount,
    ...priceOf(sim.config.pricing, amount),
    status: 'pending',
    list_status: null,
    status_failures: 0,
    created: sim.clock.now(),
    created_at: new Date().toISOString(),
    autopay_ms: sim.config.order_autopay_ms,
    credited: false,
  };
  sim.orders.set(id, order);
  return json(200, { order_id: id, qr_code: `https://qr.sim.invalid/pay/${id}`, amount, price_yuan: order.price_yuan, status: 'pending' });
}

// Moves a pending order on by the clock and credits a paid one exactly once.
export function settleOrder(sim, order) {
  if (order.status === 'pending' && order.autopay_ms !== null && sim.clock.now() - order.created >= order.autopay_ms) {
    order.status = 'success';
  }
  if (!order.credited && order.status.toLowerCase() === 'success') {
    order.credited = true;
    const user = sim.accounts.get(order.owner);
    if (user) sim.accounts.credit(user, order.amount);
  }
  return order;
}

function rechargeStatus(ctx) {
  const { sim } = ctx;
  const { user, error } = authenticate(ctx);
  if (error) return error;
  const order = sim.orders.get(decode(ctx.params[0]));
  if (!order || order.owner !== user.username) return json(404, { detail: '订单不存在' });
  settleOrder(sim, order);
  if (order.status_failures > 0) {
    order.status_failures--;
    return json(500, { detail: '订单查询失败，请稍后重试' });
  }
  return json(200, { order_id: order.order_id, status: order.status, amount: order.amount, price_yuan: order.price_yuan });
}

function rechargeOrders(ctx) {
  const { sim } = ctx;
  const { user, error } = authenticate(ctx);
  if (error) return error;
  const orders = [...sim.orders.values()]
    .filter((o) => o.owner === user.username)
    .reverse()
    .map((o) => {
      settleOrder(sim, o);
      return { order_id: o.order_id, status: o.list_status ?? o.status, amount: o.amount, price_yuan: o.price_yuan, created_at: o.created_at };
    });
  return json(200, sim.config.orders_shape === 'array' ? orders : { orders });
}

function preflight() {
  return {
    status: 204,
    headers: [
      ['Access-Control-Allow-Methods', 'GET, POST, OPTIONS'],
      ['Access-Control-Allow-Headers', 'Authorization, Content-Type'],
      ['Access-Control-Max-Age', '600'],
    ],
    body: null,
  };
}

const pathId = (ctx) => decode(ctx.params[0]);

export const makerRoutes = [
  { method: 'OPTIONS', path: /^\/.*$/, id: 'preflight', handler: preflight },
  { method: 'POST', path: '/api/auth/login', id: 'auth.login', handler: login },
  { method: 'GET', path: '/api/auth/me', id: 'auth.me', handler: me },
  { method: 'POST', path: '/api/generate/quote', id: 'generate.quote', handler: quote },
  { method: 'POST', path: '/api/media/upload', id: 'media.upload', handler: mediaUpload },
  { method: 'POST', path: '/api/generate/task', id: 'generate.task', kind: taskKind, handler: generateTask },
  { method: 'GET', path: /^\/api\/generate\/task\/([^/]+)$/, id: 'generate.status', taskId: pathId, handler: taskStatus },
  { method: 'POST', path: '/api/generate/refund', id: 'generate.refund', handler: refund },
  { method: 'GET', path: '/api/official-specials', id: 'official_specials', handler: fixed('official_specials') },
  { method: 'GET', path: '/api/models/capabilities', id: 'models.capabilities', handler: fixed('model_capabilities') },
  { method: 'POST', path: '/api/recharge/calculate', id: 'recharge.calculate', handler: rechargeCalculate },
  { method: 'POST', path: '/api/recharge/create', id: 'recharge.create', handler: rechargeCreate },
  { method: 'GET', path: /^\/api\/recharge\/status\/([^/]+)$/, id: 'recharge.status', taskId: pathId, handler: rechargeStatus },
  { method: 'GET', path: '/api/recharge/orders', id: 'recharge.orders', handler: rechargeOrders },
];
