// Named faults that mean the same thing on every service but look different on each wire.
import { json, sseEvent } from './respond.mjs';

const stream = (events) => ({
  status: 200,
  headers: [['Content-Type', 'text/event-stream'], ['Cache-Control', 'no-cache']],
  stream: (async function* () { for (const e of events) yield sseEvent(e); })(),
  end: 'close',
});

const outside = {
  balance_exhausted: (route) => {
    if (route === 'xais.wait') return stream([{ error: '余额不足，请充值后重试' }]);
    if (route.endsWith('.poll')) return json(200, { status: 'failed', progress: 0, error: { code: 'insufficient_quota', message: 'insufficient balance' } });
    if (route === 'toapis.upload') return json(402, { success: false, message: 'insufficient balance' });
    return json(402, { error: { code: 'insufficient_quota', message: '余额不足' } });
  },
  token_expired: (route) => {
    if (route === 'toapis.upload') return json(401, { success: false, message: 'Invalid API key' });
    if (route === 'imghost.upload') return json(400, { status_code: 400, error: { message: 'Invalid API key', code: 100 } });
    return json(401, { error: { code: 'invalid_api_key', message: 'Invalid API key' } });
  },
};

const maker = {
  balance_exhausted: () => json(402, { detail: '积分不足' }),
  token_expired: () => json(401, { detail: '登录已过期，请重新登录' }),
};

export function presetRecord(preset, routeIds, role) {
  const table = role === 'server' ? maker : outside;
  return table[preset](routeIds[0]);
}
