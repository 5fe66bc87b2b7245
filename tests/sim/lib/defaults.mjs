// Starting values of a simulator run. Keys and tokens are dummies of the real forms, never secrets.

// Forms: ToAPIs, ai521, dbgoc: 3-character prefix + 48 letters and digits; xais: 2 + 48; image host: 32 hex.
export const DEFAULT_KEYS = {
  toapis: 'sk-MarlixSimToapis000000000000000000000000000000000',
  ai521: 'sk-MarlixSimAi5210000000000000000000000000000000000',
  dbgoc: 'sk-MarlixSimDbgoc0000000000000000000000000000000000',
  xais: 'xsMarlixSimXais00000000000000000000000000000000000',
  imghost: '5e1f0000000000000000000000000000',
};

export const DEFAULT_ACCOUNTS = [
  { username: 'demo', password: 'demo-password', credits: 1000, token: 'simtok-demo-00000000000000000000' },
  { username: 'broke', password: 'broke-password', credits: 0, token: 'simtok-broke-0000000000000000000' },
];

export const DEFAULT_OFFICIAL_SPECIALS = {
  items: [
    {
      id: 'marlix_apparel_refine_pro',
      name: '服装精修Pro',
      description: '两步精修：先生成 4K 底图，再按原图细化',
      aspect_ratio: '1:1',
      pipeline: true,
    },
    { id: 'marlix_apparel_refine', name: '服装精修', description: '单步服装精修', aspect_ratio: '1:1', pipeline: false },
  ],
};

export const DEFAULT_MODEL_CAPABILITIES = {
  backends: [
    { backend: 'xais', models: ['Nano_Banana_Pro_4K_0', 'gpt-image-2-4K'], aspect_ratios: ['1:1', '3:4', '4:3', '9:16', '16:9'] },
    { backend: '521.VE', models: ['Banana-pro-4k-1-1', 'Banana2-4k-1-1'], aspect_ratios: ['1:1', '3:4', '4:3', '9:16', '16:9'] },
    { backend: 'seedance2', models: ['sd2-720p-fast', 'sd2-720p', 'sd2-1080p-fast', 'sd2-1080p', 'sd2-1080p-zt'], durations: [4, 6, 8, 10, 12, 15] },
  ],
};

// Times are in simulated milliseconds (see clock.mjs).
export function defaultConfig() {
  return {
    generation_ms: 1500, // synchronous server generation (execute true, no background)
    video_queued_ms: 1000, // page video task: "queued" this long, then "running"
    video_task_ms: 8000, // page video task: finished this long after creation
    video_outcome: 'completed', // or "failed", "refunded"
    video_error_message: '视频生成失败：内容未通过审核',
    xais_task_ms: 4000,
    xais_progress_interval_ms: 1000,
    xais_stream_max_ms: null, // a stream connection ends cleanly without the key after this long; null: never
    async_task_ms: 6000, // ai521 and dbgoc tasks
    login_failure: '400', // how a wrong password is answered: "400", "401" or "500"
    server_result_format: 'png', // "png" or "jpeg"
    host_address_scheme: 'http', // addresses handed out by ToAPIs and the keyed image host: "http" or "https"
    orders_shape: 'object', // order list as {"orders": [...]} ("object") or a bare array ("array")
    order_autopay_ms: 6000, // a pending order turns "success" this long after creation; null: never
    pricing: { image: 2, official_special: 5, video_per_second: 2, yuan_per_credit: 0.1 },
    keys: { ...DEFAULT_KEYS },
    official_specials: DEFAULT_OFFICIAL_SPECIALS,
    model_capabilities: DEFAULT_MODEL_CAPABILITIES,
  };
}
