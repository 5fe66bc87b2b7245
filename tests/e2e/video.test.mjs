// The video mode through the real host and the simulator's background video tasks: a material upload, the quote,
// cards generated from the editor and from their own button and polled to their end, results saved beside the
// output as numbered versions, pick-up after a reload, a restart and a log-out, task files imported through the
// scripted dialog, failures of status reads, tasks and saves, persistent retries, the concurrency setting, a saved
// version played through the host, and a local storage that is full.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { header } from '../sim/client.mjs';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { logIn, loginScreen, openSettings, screenshots, workspace } from './frame.mjs';

let sim;
let host;
let browser;
let page;
let dir;

function png(path, rgb) {
  const image = new PNG({ width: 32, height: 18 });
  for (let i = 0; i < 32 * 18; i++) image.data.set([...rgb, 255], i * 4);
  writeFileSync(path, PNG.sync.write(image));
}

const video = () => page.getByTestId('video-mode');
const cards = () => page.getByTestId('video-card');
const logText = () => page.getByTestId('video-log').innerText();

async function openVideoMode() {
  await logIn(page);
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到视频' }).click();
  await video().waitFor();
}

/** The simulator's task runs to its end; the page's next status read, 5 s on its own clock, finds it done. */
async function finishTask(taskId) {
  await sim.task(taskId, { status: 'completed' });
  const reads = (await sim.log({ route: 'generate.status' })).length;
  await page.clock.fastForward(5000);
  await sim.waitFor({ route: 'generate.status' }, reads + 1);
}

// The atomic save's own hidden working folder is no version.
const versionsIn = (folder) => readdirSync(folder).filter((f) => !f.startsWith('.'));

async function lastTaskId() {
  return (await sim.control('GET', '/__sim/tasks')).at(-1).id;
}

async function createdTasks() {
  return (await sim.log({ route: 'generate.video', done: 1 })).map((e) => JSON.parse(e.body_text));
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'marlix-video-'));
  sim = await startSimulator();
  await sim.config({ video_queued_ms: 0, video_task_ms: 3_600_000 });
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await browser.newPage();
  await page.clock.install();
  await page.goto(host.pageUrl);
  await openVideoMode();
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('a material, the quote, one card generated and polled to its end, saved as v01 then v02', async () => {
  await screenshots(page, 'video-empty-batch');
  const image = join(dir, 'cat.png');
  png(image, [200, 120, 40]);
  await page.getByTestId('video-image-input').setInputFiles(image);
  await page.getByRole('button', { name: '@image1' }).first().waitFor();
  const [upload] = await sim.waitFor('media.upload');
  assert.deepEqual(
    upload.parts.map((p) => p.name),
    ['kind', 'file'],
  );
  assert.equal(upload.parts[0].text, 'references');

  const prompt = page.getByLabel('提示词');
  await prompt.fill('一只猫 ');
  await prompt.pressSequentially('@im');
  await page.getByTestId('alias-completion').waitFor();
  await screenshots(page, 'video-editor-completion');
  await prompt.focus();
  await page.keyboard.press('Enter');
  assert.equal(await prompt.inputValue(), '一只猫 @image1 ');
  await page.clock.fastForward(400);
  const [quote] = await sim.waitFor('generate.quote');
  assert.deepEqual(quote.json, { image_count: 1, backend: 'seedance2', model: 'sd2-720p-fast', official_special_id: null, duration: 4 });
  await page.getByTestId('video-quote').filter({ hasText: '积分' }).waitFor();
  await screenshots(page, 'video-editor-materials');

  await page.getByRole('button', { name: '生成当前' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 });
  const [body] = await createdTasks();
  const [created] = await sim.log({ route: 'generate.video' });
  assert.deepEqual(created.json_keys[''], [
    'prompt',
    'aspect_ratio',
    'backend',
    'model',
    'duration',
    'enable_sound',
    'video_mode',
    'input_asset_ids',
    'audio_asset_ids',
    'execute',
    'background',
  ]);
  assert.equal(body.video_mode, 'image2video');
  assert.equal(body.input_asset_ids.length, 1);
  const card = cards().first();
  await card.locator('.marlix-spin').waitFor();

  const output = join(dir, 'out', 'clip.mp4');
  mkdirSync(join(dir, 'out'));
  await page.getByPlaceholder('成片自动保存目标（.mp4），导入时由 JSONL output 决定').fill(output);
  await screenshots(page, 'video-card-generating');
  const id = await lastTaskId();
  // Two reads 5 s apart, each with its cache-busting stamp.
  await page.clock.fastForward(5000);
  await sim.waitFor({ route: 'generate.status' }, 1);
  await finishTask(id);
  await card.filter({ hasText: '已保存 1 个版本' }).waitFor();
  const reads = await sim.log({ route: 'generate.status' });
  assert.ok(reads.every((r) => /(^|&)_t=\d+/.test(r.query ?? '') && r.path.endsWith(`/${encodeURIComponent(id)}`)));
  assert.deepEqual(versionsIn(join(dir, 'out')), ['clip_v01.mp4']);
  assert.match(await card.innerText(), /已完成/);

  await card.getByRole('button', { name: '再次生成' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, 2);
  const secondId = await lastTaskId();
  assert.notEqual(secondId, id);
  await finishTask(secondId);
  await card.filter({ hasText: '已保存 2 个版本' }).waitFor();
  assert.deepEqual(versionsIn(join(dir, 'out')).sort(), ['clip_v01.mp4', 'clip_v02.mp4']);
  assert.equal(existsSync(output), false);
  await screenshots(page, 'video-card-versions');
  assert.match(await logText(), /成片已保存：clip_v02\.mp4/);
});

test('a card\'s own "生成" sends the settings stored on that card, not the editor\'s', async () => {
  await page.getByRole('button', { name: '新建' }).click();
  const choose = async (menu, option) => {
    await page.getByRole('button', { name: menu, exact: true }).click();
    await page.getByRole('option', { name: option, exact: true }).click();
  };
  await page.getByLabel('提示词').fill('竖屏八秒');
  await choose('比例', '9:16');
  await choose('时长', '8s');
  await page.getByRole('button', { name: '创建卡片' }).click();
  mkdirSync(join(dir, 'own'));
  await page.getByPlaceholder('成片自动保存目标（.mp4），导入时由 JSONL output 决定').fill(join(dir, 'own', 'own.mp4'));
  // The editor moves on to the next shot; the card keeps what it was made with.
  await page.getByLabel('提示词').fill('另一个镜头');
  await choose('比例', '16:9');
  await choose('时长', '4s');
  const card = cards().filter({ hasText: '竖屏八秒' });
  assert.equal(await card.getAttribute('data-status'), 'draft');
  const before = (await createdTasks()).length;
  await card.getByRole('button', { name: '生成', exact: true }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
  assert.deepEqual((await createdTasks()).at(-1), {
    prompt: '竖屏八秒',
    aspect_ratio: '9:16',
    backend: 'seedance2',
    model: 'sd2-720p-fast',
    duration: 8,
    enable_sound: false,
    video_mode: 'text2video',
    input_asset_ids: [],
    audio_asset_ids: [],
    execute: true,
    background: true,
  });
  await finishTask(await lastTaskId());
  await card.filter({ hasText: '已保存 1 个版本' }).waitFor();
  assert.equal(await card.getAttribute('data-status'), 'completed');
  assert.deepEqual(versionsIn(join(dir, 'own')), ['own_v01.mp4']);
  assert.equal(await cards().filter({ hasText: '另一个镜头' }).count(), 0);
});

test('a reload while a card runs reads the same task again, creates none, and saves its result once', async () => {
  const before = (await createdTasks()).length;
  await page.getByLabel('提示词').fill('海边日落');
  await page.getByRole('button', { name: '生成当前' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
  const id = await lastTaskId();
  await page.getByPlaceholder('成片自动保存目标（.mp4），导入时由 JSONL output 决定').fill(join(dir, 'out', 'sea.mp4'));
  await page.reload();
  await page.getByRole('button', { name: '切换到视频' }).click();
  await video().waitFor();
  await page.getByTestId('video-log').filter({ hasText: '已恢复 1 个进行中的视频任务' }).waitFor();
  await finishTask(id);
  const card = cards().filter({ hasText: '海边日落' });
  await card.filter({ hasText: '已保存 1 个版本' }).waitFor();
  assert.equal((await createdTasks()).length, before + 1);
  const reads = await sim.log({ route: 'generate.status' });
  assert.ok(reads.some((r) => r.path.includes(encodeURIComponent(id))));
  assert.deepEqual(versionsIn(join(dir, 'out')).filter((f) => f.startsWith('sea')), ['sea_v01.mp4']);
});

test('a task file with a missing image, an audio input and an output that has versions: blocked, completed, draft', async () => {
  const present = join(dir, 'present.png');
  png(present, [10, 200, 90]);
  mkdirSync(join(dir, 'done'));
  writeFileSync(join(dir, 'done', 'shot3_v01.mp4'), 'not really a video');
  const line = (task, refs, out) =>
    JSON.stringify({ v: 'marlixgen.v1', task, make: 'video.sg', model: 'sd2-720p', source: 'e2e', prompt: `${task} 镜头`, refs, out, set: { ratio: '16:9', duration: 6 } });
  const file = join(dir, '分镜.jsonl');
  writeFileSync(
    file,
    [
      line('shot1', [{ slot: '@Image1', kind: 'image', src: join(dir, 'missing.png') }], join(dir, 'o1.mp4')),
      line('shot2', [{ slot: '@Audio1', kind: 'audio', src: join(dir, 'a.wav') }], join(dir, 'o2.mp4')),
      line('shot3', [{ slot: '@Image1', kind: 'image', src: present }], join(dir, 'done', 'shot3.mp4')),
      line('shot4', [{ slot: '@Image1', kind: 'image', src: present }], join(dir, 'o4.mp4')),
    ].join('\n') + '\n',
  );
  await host.testRoute('dialogs', { answers: [file] });
  await page.getByRole('button', { name: '导入 JSONL 视频任务' }).click();
  await page.getByTestId('video-notice').filter({ hasText: /已导入|失败|取消/ }).waitFor();
  const notice = await page.getByTestId('video-notice').innerText();
  const log = await logText();
  if (!/已导入 4 张视频卡片/.test(notice)) assert.fail(`${notice}\n${log}`);
  assert.match(log, /已导入视频任务：4 张卡片，2 张缺素材，1 张成片已存在/);
  assert.deepEqual(await cards().evaluateAll((els) => els.map((e) => e.dataset.status)), ['blocked', 'blocked', 'completed', 'draft']);
  assert.match(await cards().nth(1).innerText(), /当前视频生成适配暂不支持这些参考素材：@Audio1\(audio\)/);
  assert.match(await cards().nth(2).innerText(), /已保存 1 个版本/);
  assert.equal(await page.getByTestId('video-batch').first().locator('.marlix-video-batch-name').innerText(), '分镜');
  await screenshots(page, 'video-import-blocked');
});

test('a card whose creation had not been answered before a reload comes back as a draft', async () => {
  await sim.script({ route: 'generate.video', delay_ms: 1500 });
  const before = (await sim.log({ route: 'generate.video' })).length;
  const done = (await createdTasks()).length;
  await page.getByLabel('提示词').fill('未提交成功');
  await page.getByRole('button', { name: '生成当前' }).click();
  await sim.waitFor({ route: 'generate.video' }, before + 1);
  await page.reload();
  await page.getByRole('button', { name: '切换到视频' }).click();
  await page.getByTestId('video-log').filter({ hasText: '1 个未提交成功的视频任务已回退为草稿，可重新生成' }).waitFor();
  const card = cards().filter({ hasText: '未提交成功' });
  assert.equal(await card.getAttribute('data-status'), 'draft');
  assert.equal(await card.getByRole('button', { name: '生成' }).isEnabled(), true);
  // The server made that task all the same; the next journeys count from after it.
  await sim.waitFor({ route: 'generate.video', done: 1 }, done + 1);
});

test('a restart of the host while a card runs follows the same task again and saves its result once', async () => {
  const before = (await createdTasks()).length;
  await page.getByLabel('提示词').fill('重启之后');
  await page.getByRole('button', { name: '生成当前' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
  const id = await lastTaskId();
  await page.getByPlaceholder('成片自动保存目标（.mp4），导入时由 JSONL output 决定').fill(join(dir, 'out', 'restart.mp4'));
  await host.stop({ keepHome: true });
  host = await startBrowserHost({ home: host.home, port: host.port, token: host.token });
  await page.goto(host.pageUrl);
  // The session's token outlives the host: the log-in screen's own check of it leads back to the workspace.
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到视频' }).click();
  await page.getByTestId('video-log').filter({ hasText: '已恢复 1 个进行中的视频任务' }).waitFor();
  await finishTask(id);
  await cards().filter({ hasText: '重启之后' }).filter({ hasText: '已保存 1 个版本' }).waitFor();
  assert.equal((await createdTasks()).length, before + 1);
  assert.deepEqual(versionsIn(join(dir, 'out')).filter((f) => f.startsWith('restart')), ['restart_v01.mp4']);
});

test('a log-out and log-in while a card runs follow the same task again and save its result once', async () => {
  const before = (await createdTasks()).length;
  await page.getByLabel('提示词').fill('雪山缆车');
  await page.getByRole('button', { name: '生成当前' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
  const id = await lastTaskId();
  await page.getByPlaceholder('成片自动保存目标（.mp4），导入时由 JSONL output 决定').fill(join(dir, 'out', 'snow.mp4'));
  await (await openSettings(page)).getByRole('button', { name: '退出登录' }).click();
  await loginScreen(page).waitFor();
  await openVideoMode();
  await page.getByTestId('video-log').filter({ hasText: '已恢复 1 个进行中的视频任务' }).waitFor();
  await finishTask(id);
  await cards().filter({ hasText: '雪山缆车' }).filter({ hasText: '已保存 1 个版本' }).waitFor();
  assert.equal((await createdTasks()).length, before + 1);
  assert.deepEqual(versionsIn(join(dir, 'out')).filter((f) => f.startsWith('snow')), ['snow_v01.mp4']);
});

test('a first download answered 404 is not tried again, "下载" still saves it; two cards of one output get v01 and v02', async () => {
  await page.getByRole('button', { name: '新建' }).click();
  const shared = join(dir, 'shared', 'same.mp4');
  mkdirSync(join(dir, 'shared'));
  const outputBox = page.getByPlaceholder('成片自动保存目标（.mp4），导入时由 JSONL output 决定');
  for (const prompt of ['第一张', '第二张']) {
    await page.getByLabel('提示词').fill(prompt);
    await page.getByRole('button', { name: '创建卡片' }).click();
    await outputBox.fill(shared);
  }
  const before = (await createdTasks()).length;
  await page.getByRole('button', { name: '全部生成' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
  // The request interval (2 s) spaces the second creation.
  await page.clock.fastForward(2000);
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 2);
  const ids = (await sim.control('GET', '/__sim/tasks')).slice(-2).map((t) => t.id);
  for (const id of ids) await sim.task(id, { status: 'completed' });
  const reads = (await sim.log({ route: 'generate.status' })).length;
  await page.clock.fastForward(5000);
  await sim.waitFor({ route: 'generate.status' }, reads + 2);
  await cards().filter({ hasText: '已保存 1 个版本' }).nth(1).waitFor();
  assert.deepEqual(versionsIn(join(dir, 'shared')).sort(), ['same_v01.mp4', 'same_v02.mp4']);

  await page.getByLabel('提示词').fill('第三张');
  await page.getByRole('button', { name: '生成当前' }).click();
  await outputBox.fill(join(dir, 'shared', 'third.mp4'));
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 3);
  const third = await lastTaskId();
  // The result address answers 404 to everyone (the card's player reads it too) until it is put back.
  const resultPath = `/e2e/${third}.mp4`;
  await sim.file({ path: resultPath, fixture: 'tiny.mp4', status: 404 });
  const thirdReads = (await sim.log({ route: 'generate.status' })).length;
  await sim.task(third, { status: 'completed', result_url: `${sim.origins.files}${resultPath}` });
  await page.clock.fastForward(5000);
  await sim.waitFor({ route: 'generate.status' }, thirdReads + 1);
  const card = cards().filter({ hasText: '第三张' }).first();
  await card.filter({ hasText: '保存失败：下载视频失败: HTTP 404 Not Found' }).waitFor();
  assert.match(await logText(), /成片保存失败：下载视频失败: HTTP 404 Not Found/);
  // A change of the card is a change of the workspace: the failed address is not fetched again for it.
  await page.getByPlaceholder('视频任务名（留空则用提示词首句）').fill('第三张改名');
  const chosen = join(dir, 'chosen.mp4');
  await sim.file({ path: resultPath, fixture: 'tiny.mp4' });
  await host.testRoute('dialogs', { answers: [chosen] });
  await card.getByRole('button', { name: '下载' }).click();
  await page.getByTestId('video-log').filter({ hasText: '已下载：chosen.mp4' }).waitFor();
  // The card's player reads the address too; only the core's reads count.
  const fetched = (await sim.log({ route: 'files.get', done: 1 })).filter(
    (e) => e.path === resultPath && /Marlix\/video-batch/.test(header(e, 'user-agent') ?? ''),
  );
  assert.equal(fetched.length, 2, 'the automatic save once and the download once');
  assert.equal(existsSync(chosen), true);
});

test('an imported output with a saved WebM version plays that file through the host with ranges', async () => {
  const folder = join(dir, 'play');
  mkdirSync(folder);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x36:rate=10:duration=1', '-c:v', 'libvpx', '-b:v', '50k', join(folder, 'scene_v01.webm')]);
  const file = join(dir, 'play.jsonl');
  writeFileSync(
    file,
    JSON.stringify({ v: 'marlixgen.v1', task: 'scene', make: 'video.sg', model: 'sd2-720p', source: 'e2e', prompt: '回放', refs: [], out: join(folder, 'scene.webm'), set: {} }) + '\n',
  );
  await host.testRoute('dialogs', { answers: [file] });
  await page.getByRole('button', { name: '导入 JSONL 视频任务' }).click();
  await page.getByTestId('video-notice').filter({ hasText: '已导入 1 张视频卡片' }).waitFor();
  const player = cards().first().getByTestId('video-player');
  await player.waitFor();
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid=video-card] video');
    return v && v.readyState >= 2 && v.duration > 0;
  });
  const src = await player.getAttribute('src');
  assert.match(src, /\/asset\/.*scene_v01\.webm\?token=/);
  const ranged = await page.evaluate(async (url) => {
    const r = await fetch(url, { headers: { Range: 'bytes=0-15' } });
    return { status: r.status, length: (await r.arrayBuffer()).byteLength };
  }, src);
  assert.deepEqual(ranged, { status: 206, length: 16 });
  assert.match(await cards().first().innerText(), /已完成/);
});

test('status read failures, a failed and a refunded task, and first and last frames with one image', async () => {
  await page.getByRole('button', { name: '新建' }).click();
  const statusPath = (id) => `/api/generate/task/${encodeURIComponent(id)}`;
  const readOnce = async (id) => {
    const n = (await sim.log({ route: 'generate.status', path: statusPath(id), done: 1 })).length;
    await page.clock.fastForward(5000);
    await sim.waitFor({ route: 'generate.status', path: statusPath(id), done: 1 }, n + 1);
  };
  const start = async (prompt) => {
    const before = (await createdTasks()).length;
    await page.getByLabel('提示词').fill(prompt);
    await page.getByRole('button', { name: '生成当前' }).click();
    await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
    // The next card's request slot is 2 s later.
    await page.clock.fastForward(2000);
    return lastTaskId();
  };
  const cases = [
    { prompt: '五次失败', failures: 5, text: '已完成' },
    { prompt: '六次失败', failures: 6, text: '查询任务状态失败：状态服务繁忙' },
  ];
  for (const { prompt, failures, text } of cases) {
    const id = await start(prompt);
    await sim.script({ route: 'generate.status', task_id: id, status: 500, json: { detail: '状态服务繁忙' }, times: failures });
    await sim.task(id, { status: 'completed' });
    for (let i = 0; i < Math.min(failures + 1, 6); i++) await readOnce(id);
    await cards().filter({ hasText: prompt }).filter({ hasText: text }).waitFor();
  }
  // A server's failure text is shown as it is, never read as markup.
  const failedTask = await start('失败任务');
  await sim.task(failedTask, { status: 'failed', error_message: '上游失败 <b>不加粗</b>' });
  await readOnce(failedTask);
  await cards().filter({ hasText: '失败任务' }).filter({ hasText: '上游失败 <b>不加粗</b>' }).waitFor();
  const refunded = await start('退款任务');
  await sim.task(refunded, { status: 'refunded' });
  await readOnce(refunded);
  await cards().filter({ hasText: '退款任务' }).filter({ hasText: '视频生成失败：内容未通过审核' }).waitFor();

  const image = join(dir, 'frame.png');
  png(image, [90, 90, 200]);
  await page.getByTestId('video-image-input').setInputFiles(image);
  await page.getByRole('button', { name: '@image1' }).first().waitFor();
  await page.getByRole('button', { name: '模式' }).click();
  await page.getByRole('option', { name: '首尾帧' }).click();
  const before = (await createdTasks()).length;
  await page.getByLabel('提示词').fill('首尾帧一张图');
  await page.getByRole('button', { name: '生成当前' }).click();
  await cards()
    .filter({ hasText: '首尾帧一张图' })
    .filter({ hasText: '首尾帧模式需要至少 2 张参考图（取上传的前 2 张作首帧/尾帧）' })
    .waitFor();
  assert.equal((await createdTasks()).length, before);
  await page.getByRole('button', { name: '模式' }).click();
  await page.getByRole('option', { name: '自动' }).click();
});

test('persistent mode retries after 10, 20, 30 and 30 s with a new task each time and stops at 积分不足', async () => {
  await page.getByRole('button', { name: '新建' }).click();
  await page.getByRole('switch', { name: '死磕模式' }).click();
  await sim.script([
    { route: 'generate.video', status: 500, json: { detail: '上游繁忙' }, times: 4 },
    { route: 'generate.video', status: 402, json: { detail: '积分不足' } },
  ]);
  const sent = () => sim.log({ route: 'generate.video', done: 1 });
  const before = (await sent()).length;
  await page.getByLabel('提示词').fill('死磕到底');
  await page.getByRole('button', { name: '生成当前' }).click();
  const card = cards().filter({ hasText: '死磕到底' });
  const delays = [10, 20, 30, 30];
  for (const [i, seconds] of delays.entries()) {
    await card.filter({ hasText: `上游繁忙（死磕重试中，${seconds}s 后第 ${i + 2} 次尝试）` }).waitFor();
    await page.clock.fastForward(seconds * 1000);
    await sim.waitFor({ route: 'generate.video', done: 1 }, before + i + 2);
  }
  await card.filter({ hasText: '积分不足' }).and(page.locator('[data-status=failed]')).waitFor();
  assert.equal((await sent()).length, before + delays.length + 1);
  const retries = delays.map((seconds, i) => `死磕重试：死磕到底 ${seconds}s 后第 ${i + 2} 次尝试`);
  assert.match(await logText(), new RegExp(retries.join('[\\s\\S]*')));
  await page.getByRole('switch', { name: '死磕模式' }).click();
});

test('concurrency 2 runs two of five cards; raising it to 3 starts a third, and an ending card starts the next', async () => {
  await page.getByRole('button', { name: '新建' }).click();
  await page.getByRole('button', { name: '并发数' }).click();
  await page.getByRole('option', { name: '2', exact: true }).click();
  for (const n of [1, 2, 3, 4, 5]) {
    await page.getByLabel('提示词').fill(`并发卡片 ${n}`);
    await page.getByRole('button', { name: '创建卡片' }).click();
  }
  const count = async () => (await createdTasks()).length;
  const before = await count();
  await page.getByRole('button', { name: '全部生成' }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 1);
  // Request starts are 2 s apart.
  await page.clock.fastForward(2000);
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 2);
  // Both cards read their status within the next 5 s; a third card's request, due after 2 s, would come first.
  const reads = (await sim.log({ route: 'generate.status', done: 1 })).length;
  await page.clock.fastForward(5000);
  await sim.waitFor({ route: 'generate.status', done: 1 }, reads + 2);
  assert.equal(await count(), before + 2);
  await page.getByRole('button', { name: '并发数' }).click();
  await page.getByRole('option', { name: '3', exact: true }).click();
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 3);
  const first = (await sim.control('GET', '/__sim/tasks')).at(-3).id;
  await finishTask(first);
  await sim.waitFor({ route: 'generate.video', done: 1 }, before + 4);
  assert.equal(await count(), before + 4);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('marlix.videoSettings.v1'))), {
    concurrency: 3,
    requestInterval: 2,
    persistMode: false,
  });
});

test('a full local storage keeps the stored workspace and says so; the next change after room is made is stored', async () => {
  const key = 'marlix.videoWorkspace.v1';
  // Fills the origin's storage to the last character, so that any longer workspace is refused.
  const junk = await page.evaluate(() => {
    let n = 0;
    for (let size = 1 << 20; size >= 1; size = Math.floor(size / 4)) {
      for (;;) {
        try {
          localStorage.setItem(`junk-${n}`, 'x'.repeat(size));
          n += 1;
        } catch {
          break;
        }
      }
    }
    return n;
  });
  assert.ok(junk > 0);
  const stored = await page.evaluate((k) => localStorage.getItem(k), key);
  await page.getByLabel('提示词').fill('存不下的卡片');
  await page.getByRole('button', { name: '创建卡片' }).click();
  const warning = page.getByTestId('video-storage-error');
  await warning.waitFor();
  assert.match(await warning.innerText(), /^本地存储写入失败，最近的修改未能保存：.+/);
  await cards().filter({ hasText: '存不下的卡片' }).waitFor();
  // Cards of earlier steps may still be running and store a change of the same length meanwhile, so the check is
  // that the stored workspace is whole, keeps every batch and card it had, and lacks the card that did not fit.
  const cardIds = (text) => JSON.parse(text).flatMap((batch) => [batch.id, ...batch.cards.map((c) => c.id)]);
  const after = await page.evaluate((k) => localStorage.getItem(k), key);
  assert.deepEqual(cardIds(after), cardIds(stored));
  assert.ok(!after.includes('存不下的卡片'));

  await page.evaluate((n) => {
    for (let i = 0; i < n; i++) localStorage.removeItem(`junk-${i}`);
  }, junk);
  await page.getByPlaceholder('视频任务名（留空则用提示词首句）').fill('腾出空间以后');
  await warning.waitFor({ state: 'detached' });
  const kept = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), key));
  assert.ok(kept.some((batch) => batch.cards.some((c) => c.prompt === '存不下的卡片' && c.name === '腾出空间以后')));
});
