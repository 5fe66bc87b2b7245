// The canvas mode through the real host and core: starters, documents opened and saved without a change, an
// edit that reaches the core before the window closes, and a run of a generating node against the simulator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { PNG } from 'pngjs';
import { fileURLToPath } from 'node:url';
import { startBrowser, startBrowserHost, startSimulator } from './harness.mjs';
import { logIn, screenshots, workspace } from './frame.mjs';
import { holdGenerations, releaseGenerations } from './batch-pages.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const FIXTURE = readFileSync(join(HERE, '..', 'fixtures', 'canvas', 'every-field.json'), 'utf8');

let sim;
let host;
let browser;
let page;
const frames = [];
// Extra readers of the page's socket frames, for the journeys that follow saves and their replies.
const watchers = { sent: () => {}, received: () => {} };

const call = async (cmd, args) => {
  const reply = await host.call(cmd, args);
  assert.equal(reply.ok, true, reply.error);
  return reply.value;
};
const notice = () => page.locator('.marlix-canvas-notice');
async function waitForNotice(text) {
  try {
    await notice().filter({ hasText: text }).waitFor({ timeout: 15000 });
  } catch (e) {
    throw new Error(`notice "${text}" never came; it reads "${await notice().innerText()}"`, { cause: e });
  }
}

/** Polls the core until `check` holds (the page saves on its own clock). */
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never happened: ${what}`);
}

async function openStored(id, title) {
  await page.getByRole('button', { name: '打开画布' }).click();
  await page.getByRole('menuitem', { name: new RegExp(title) }).click();
  await waitForNotice(`已打开画布「${title}`);
  // The notice comes with the store's document; a loaded machine may still be drawing it.
  await page.waitForFunction(() => document.querySelector('.marlix-canvas-stage')?.getAttribute('aria-busy') === 'false');
  // Opening fits the view two frames later, in a short animation: a click on a card before it ends may land beside
  // the card. The view has settled once its transform stays put for five frames in a row.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const transform = () => document.querySelector('.react-flow__viewport')?.style.transform;
        let last = transform();
        let still = 0;
        const frame = () => {
          const now = transform();
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= 5) resolve();
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );
}

const withoutStamp = (text) => text.replace(/\n {2}"updated_at": "[^"]*"/, '');

before(async () => {
  sim = await startSimulator();
  host = await startBrowserHost();
  browser = await startBrowser({ sim });
  page = await browser.newPage();
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      frames.push(String(f.payload));
      watchers.sent(String(f.payload));
    });
    ws.on('framereceived', (f) => watchers.received(String(f.payload)));
  });
  // The page's clock runs as usual; the deletion's lapse is fast-forwarded.
  await page.clock.install();
  await page.goto(host.pageUrl);
  await logIn(page);
  await workspace(page).waitFor();
  // The core dials the server address the page sends with a run, so the page keeps the simulator's own address
  // (the log-in sets the built one, which only this browser maps onto the simulator); the kept log-in lets the
  // reloaded page in at once.
  await page.evaluate((url) => localStorage.setItem('nb_server', url), sim.url);
  await page.reload();
  await workspace(page).waitFor();
  await page.getByRole('button', { name: '切换到画布' }).click();
});

after(async () => {
  await browser?.stop();
  await host?.stop();
  await sim?.stop();
});

test('a starter builds its workflow, and the automatic save stores it', async () => {
  await page.getByText('把参考变成下一张作品。').waitFor();
  await screenshots(page, 'canvas-starters');
  await page.getByRole('button', { name: /从图片创作开始/ }).click();
  await waitForNotice('已创建创作模板，可以从输入节点开始修改');
  await page.getByText('4 节点 · 3 连线').waitFor();
  await page.locator('.marlix-canvas-badge', { hasText: '结构有效' }).waitFor();
  const stored = await until(async () => {
    const docs = await call('canvas_list_docs');
    for (const d of docs) {
      const doc = JSON.parse(await call('canvas_load_doc', { id: d.id }));
      if (doc.nodes.length === 4) return doc;
    }
    return null;
  }, 'the template stored');
  assert.deepEqual(
    stored.nodes.map((n) => n.kind),
    ['text', 'image_input', 'text_to_image', 'result'],
  );
  await screenshots(page, 'canvas-template');
});

test('a stored document opened and saved by the page is stored again unchanged, with no history entry', async () => {
  await call('canvas_save_doc', { json: FIXTURE });
  const id = 'canvas-fixture-every-field';
  const before = await call('canvas_load_doc', { id });
  const versionsBefore = (await call('canvas_list_versions', { id })).length;
  await openStored(id, '完整画布');
  await page.getByRole('button', { name: '更多操作' }).click();
  await page.getByRole('menuitem', { name: '保存' }).click();
  await waitForNotice('已保存画布「完整画布');
  const after = await call('canvas_load_doc', { id });
  assert.equal(withoutStamp(after), withoutStamp(before));
  assert.ok(after.includes('"a_float": 2.0') && after.includes('9007199254740993'));
  assert.equal((await call('canvas_list_versions', { id })).length, versionsBefore);
});

test('an edit followed at once by the title bar close is stored before the close goes out', async () => {
  const title = page.getByRole('textbox', { name: '画布标题' });
  await title.fill('关闭前的标题');
  await title.press('Enter');
  frames.length = 0;
  await page.getByRole('button', { name: '关闭' }).first().click();
  const closeAt = await until(() => {
    const at = frames.findIndex((f) => f.includes('window|close'));
    return at >= 0 ? at + 1 : 0;
  }, 'the close sent');
  const saveAt = frames.findIndex((f) => f.includes('canvas_save_doc') && f.includes('关闭前的标题'));
  assert.ok(saveAt >= 0 && saveAt < closeAt - 1, 'the save went out before the close');
  const stored = await call('canvas_load_doc', { id: 'canvas-fixture-every-field' });
  assert.equal(JSON.parse(stored).title, '关闭前的标题');
});

function runDoc(id) {
  const node = (nid, kind, params, x) => ({ id: nid, kind, params, position: { x, y: 100 } });
  const edge = (eid, from, fromPort, to, toPort) => ({
    id: eid,
    from: { node: from, port: fromPort },
    to: { node: to, port: toPort },
  });
  return {
    v: 'marlix-canvas.v0',
    id,
    title: `运行 ${id}`,
    nodes: [
      node('t', 'text', { text: '一只猫在窗台上' }, 0),
      node('g', 'text_to_image', { prompt: '一只猫在窗台上', backend: 'xais' }, 300),
      node('r', 'result', {}, 600),
    ],
    edges: [edge('e1', 't', 'text', 'g', 'prompt'), edge('e2', 'g', 'image', 'r', 'image')],
  };
}

test('生成 runs the generating node, shows its result and the core keeps it in the result history', async () => {
  await sim.config({ generation_ms: 0 });
  const id = 'canvas-e2e-run';
  await call('canvas_save_doc', { json: JSON.stringify(runDoc(id)) });
  await openStored(id, `运行 ${id}`);
  await page.getByRole('button', { name: '运行全部' }).click();
  await waitForNotice('画布运行完成，共 1 个节点');
  await page.locator('.marlix-canvas-queue').getByText('1 / 1 完成').waitFor();
  await page.locator('[data-node-id=g] .marlix-canvas-preview').first().waitFor();
  const stored = JSON.parse(await call('canvas_load_doc', { id }));
  const g = stored.nodes.find((n) => n.id === 'g');
  assert.equal(g.params.run_status, 'succeeded');
  assert.equal(g.params.result_history.length, 1);
  await screenshots(page, 'canvas-run-done');
});

test('a failing generation stops the run with the node and the server text', async () => {
  const id = 'canvas-e2e-fail';
  await call('canvas_save_doc', { json: JSON.stringify(runDoc(id)) });
  await openStored(id, `运行 ${id}`);
  await sim.clearLog();
  await sim.script({ route: 'generate.task', status: 500, json: { detail: '服务端故障' }, times: null });
  await page.getByRole('button', { name: '运行全部' }).click();
  await notice().filter({ hasText: /^画布运行已停止：/ }).waitFor();
  const text = await notice().getAttribute('title');
  assert.ok(text.startsWith('画布运行已停止：节点 g 运行失败: ') && text.includes('服务端故障'), text);
  await page.locator('.marlix-canvas-queue-entry.is-failed').waitFor();
  await page.locator('[data-node-id=g] .marlix-canvas-node-summary.is-failed').waitFor();
  await screenshots(page, 'canvas-run-failed');
  await sim.control('DELETE', '/__sim/scenarios');
});

// A box read twice alike over two frames: the view has stopped moving (the fit is animated).
async function settledBox(locator) {
  let last = null;
  for (let i = 0; i < 200; i++) {
    const box = await locator.boundingBox();
    if (box && last && box.x === last.x && box.y === last.y && box.width === last.width) return box;
    last = box;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  throw new Error('the view never settled');
}

async function dragHandle(from, to) {
  const a = await settledBox(from);
  const b = await settledBox(to);
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) {
    await page.mouse.move(a.x + ((b.x - a.x) * i) / 10 + b.width / 2, a.y + ((b.y - a.y) * i) / 10 + b.height / 2);
  }
  await page.mouse.up();
}

const handle = (node, type, port) => page.locator(`.react-flow__node[data-id="${node}"] .react-flow__handle.${type}[data-handleid="${port}"]`);

test('connecting: a refused drag says why, an accepted one is committed and replaces the input it takes', async () => {
  const id = 'canvas-e2e-connect';
  const doc = {
    v: 'marlix-canvas.v0',
    id,
    title: '连线画布',
    nodes: [
      { id: 't', kind: 'text', params: { text: 'a' }, position: { x: 0, y: 0 } },
      { id: 'u', kind: 'text', params: { text: 'b' }, position: { x: 0, y: 260 } },
      { id: 'p', kind: 'inpaint', params: {}, position: { x: 380, y: 40 } },
    ],
    edges: [],
  };
  await call('canvas_save_doc', { json: JSON.stringify(doc) });
  await openStored(id, '连线画布');
  await page.keyboard.press('f');
  await dragHandle(handle('t', 'source', 'text'), handle('p', 'target', 'image'));
  await waitForNotice('端口类型不匹配：text → image');
  await dragHandle(handle('t', 'source', 'text'), handle('p', 'target', 'prompt'));
  await waitForNotice('已创建连线');
  await dragHandle(handle('u', 'source', 'text'), handle('p', 'target', 'prompt'));
  await waitForNotice('已替换输入端口的连接');
  await page.getByText('3 节点 · 1 连线').waitFor();
  const stored = await until(async () => {
    const d = JSON.parse(await call('canvas_load_doc', { id }));
    return d.edges.length === 1 && d.edges[0].from.node === 'u' ? d : null;
  }, 'the replaced edge stored');
  assert.deepEqual(stored.edges[0].to, { node: 'p', port: 'prompt' });
  await screenshots(page, 'canvas-connected');
});

test('the painter stores a mask of the main image size, connects it, and a second mask reuses that node', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'marlix-canvas-'));
  const main = join(dir, 'main.png');
  const image = new PNG({ width: 320, height: 200 });
  for (let i = 0; i < 320 * 200; i++) image.data.set([90, 140, 200, 255], i * 4);
  writeFileSync(main, PNG.sync.write(image));
  const id = 'canvas-e2e-mask';
  const doc = {
    v: 'marlix-canvas.v0',
    id,
    title: '蒙版画布',
    nodes: [
      { id: 'm', kind: 'image_input', params: { src: main }, position: { x: 0, y: 0 } },
      { id: 'p', kind: 'inpaint', params: { prompt: '换成红色' }, position: { x: 400, y: 0 } },
    ],
    edges: [{ id: 'e', from: { node: 'm', port: 'image' }, to: { node: 'p', port: 'image' } }],
  };
  await call('canvas_save_doc', { json: JSON.stringify(doc) });
  await openStored(id, '蒙版画布');
  const paint = async () => {
    await (await page.locator('.react-flow__node[data-id="p"] .marlix-canvas-node-title')).click();
    await page.getByRole('button', { name: '在主图上绘制蒙版' }).click();
    const dialog = page.getByRole('dialog', { name: '绘制局部重绘蒙版' });
    await dialog.waitFor();
    const apply = dialog.getByRole('button', { name: '使用蒙版' });
    assert.equal(await apply.isDisabled(), true);
    const surface = dialog.getByLabel('用画笔涂抹修改区域；也可关闭并上传现成蒙版');
    await page.waitForFunction(() => document.querySelector('.marlix-mask-surface')?.width === 320);
    const box = await surface.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 80, box.y + 60);
    await page.mouse.up();
    await screenshots(page, 'canvas-painter');
    await apply.click();
    await waitForNotice('蒙版已保存并连接到局部重绘节点');
    await dialog.waitFor({ state: 'detached' });
  };
  await paint();
  const first = await until(async () => {
    const d = JSON.parse(await call('canvas_load_doc', { id }));
    return d.nodes.find((n) => n.kind === 'mask_input') ? d : null;
  }, 'the mask node stored');
  const maskNode = first.nodes.find((n) => n.kind === 'mask_input');
  const mask = PNG.sync.read(readFileSync(maskNode.params.src));
  assert.deepEqual([mask.width, mask.height], [320, 200]);
  // Painted pixels are cleared, the rest stays opaque black.
  assert.equal(mask.data[(40 * 320 + 50) * 4 + 3], 0);
  assert.deepEqual([...mask.data.subarray(((199 * 320 + 319) * 4), (199 * 320 + 319) * 4 + 4)], [0, 0, 0, 255]);
  assert.ok(first.edges.some((e) => e.from.node === maskNode.id && e.to.node === 'p' && e.to.port === 'mask'));

  await paint();
  const second = await until(async () => {
    const d = JSON.parse(await call('canvas_load_doc', { id }));
    const n = d.nodes.find((x) => x.id === maskNode.id);
    return n && n.params.src !== maskNode.params.src ? d : null;
  }, 'the second mask stored');
  assert.equal(second.nodes.filter((n) => n.kind === 'mask_input').length, 1);
});

test('a second result kind is refused, and a drag to empty canvas adds the chosen node wired to that output', async () => {
  const id = 'canvas-e2e-pane';
  const doc = {
    v: 'marlix-canvas.v0',
    id,
    title: '菜单画布',
    nodes: [
      { id: 'm', kind: 'image_input', params: {}, position: { x: 0, y: 0 } },
      { id: 'v', kind: 'video_generation', params: {}, position: { x: 0, y: 300 } },
      { id: 'r', kind: 'result', params: {}, position: { x: 420, y: 100 } },
    ],
    edges: [{ id: 'e', from: { node: 'm', port: 'image' }, to: { node: 'r', port: 'image' } }],
  };
  await call('canvas_save_doc', { json: JSON.stringify(doc) });
  await openStored(id, '菜单画布');
  await dragHandle(handle('v', 'source', 'video'), handle('r', 'target', 'video'));
  await waitForNotice('每个输出节点只接收一种结果，请另建输出节点');

  const from = await settledBox(handle('m', 'source', 'image'));
  const pane = await page.locator('.react-flow__pane').boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + 10 + i * 12, pane.y + pane.height - 60 - i);
  await page.mouse.up();
  const menu = page.getByRole('menu').filter({ hasText: '添加节点' });
  await menu.waitFor();
  await menu.getByRole('menuitem', { name: '图生图' }).click();
  await page.getByText('4 节点 · 2 连线').waitFor();
  const stored = await until(async () => {
    const d = JSON.parse(await call('canvas_load_doc', { id }));
    return d.nodes.length === 4 ? d : null;
  }, 'the added node stored');
  const added = stored.nodes.find((n) => n.kind === 'image_to_image');
  assert.match(added.id, /^image_to_image-[0-9a-z]+$/);
  assert.ok(stored.edges.some((e) => e.from.node === 'm' && e.to.node === added.id && e.to.port === 'image'));
});

test('an import that fails the check changes nothing; a version from the history is restored as a copy', async () => {
  const id = 'canvas-e2e-pane';
  const bad = { v: 'marlix-canvas.v0', id: 'x', title: 'x', nodes: [{ id: 'n', kind: 'Text', params: {}, position: { x: 0, y: 0 } }], edges: [] };
  const docsBefore = (await call('canvas_list_docs')).length;
  await page.getByRole('button', { name: '更多操作' }).click();
  await page.getByLabel('导入画布 JSON').setInputFiles({ name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bad)) });
  await waitForNotice('导入失败: 未知节点类型: Text');
  await page.getByText('4 节点 · 2 连线').waitFor();
  assert.equal((await call('canvas_list_docs')).length, docsBefore);

  await page.getByRole('button', { name: '更多操作' }).click();
  await page.getByRole('menuitem', { name: '版本历史' }).click();
  await page.getByText('自动保留最近 20 次保存 · 恢复为副本').waitFor();
  await screenshots(page, 'canvas-history');
  await page.locator('.marlix-canvas-history button', { hasText: '3 节点' }).first().click();
  await waitForNotice('已恢复为新画布，原文档保留');
  await page.getByText('3 节点 · 1 连线').waitFor();
  const restored = await until(async () => {
    for (const d of await call('canvas_list_docs')) if (d.title === '菜单画布 恢复版') return d;
    return null;
  }, 'the restored copy stored');
  assert.notEqual(restored.id, id);
  assert.equal(JSON.parse(await call('canvas_load_doc', { id })).nodes.length, 4);
});

test('a version restored from the history keeps every params number as it was stored', async () => {
  const id = 'canvas-e2e-version-numbers';
  const fixture = JSON.parse(FIXTURE);
  const title = '数字版本';
  // The fixture's text with another id: the first save becomes a version once the second replaces it.
  const stored = FIXTURE.replace(`"id": "${fixture.id}"`, `"id": "${id}"`).replace(`"title": ${JSON.stringify(fixture.title)}`, `"title": "${title}"`);
  assert.notEqual(stored, FIXTURE);
  await call('canvas_save_doc', { json: stored });
  await call('canvas_save_doc', { json: stored.replace(`"title": "${title}"`, `"title": "${title} 新"`) });
  await openStored(id, `${title} 新`);
  await page.getByRole('button', { name: '更多操作' }).click();
  await page.getByRole('menuitem', { name: '版本历史' }).click();
  await page.locator('.marlix-canvas-history button', { hasText: '2 节点' }).first().click();
  await waitForNotice('已恢复为新画布，原文档保留');
  const restored = await until(async () => {
    for (const d of await call('canvas_list_docs')) if (d.title === `${title} 恢复版`) return d;
    return null;
  }, 'the restored copy stored');
  const text = await call('canvas_load_doc', { id: restored.id });
  assert.ok(text.includes('"a_float": 2.0'), text);
  assert.ok(text.includes('9007199254740993'), text);
});

test('an edit just before 运行节点 is in the document the run stores with its result', async () => {
  const id = 'canvas-e2e-edit-run';
  await call('canvas_save_doc', { json: JSON.stringify(runDoc(id)) });
  await openStored(id, `运行 ${id}`);
  await page.locator('.react-flow__node[data-id="g"] .marlix-canvas-node-title').click();
  await page.getByRole('textbox', { name: '提示词' }).fill('运行前刚改的提示词');
  await page.locator('.react-flow__node[data-id="g"]').getByRole('button', { name: '运行节点' }).click();
  await waitForNotice('节点 g 运行成功');
  const g = JSON.parse(await call('canvas_load_doc', { id })).nodes.find((n) => n.id === 'g');
  assert.equal(g.params.prompt, '运行前刚改的提示词');
  assert.equal(g.params.run_status, 'succeeded');
});

test('删除画布 arms on the first click, lapses after 4 s, and deletes on a second click in time', async () => {
  const id = 'canvas-e2e-delete';
  await call('canvas_save_doc', { json: JSON.stringify({ ...runDoc(id), title: '待删除画布' }) });
  await openStored(id, '待删除画布');
  await page.getByRole('button', { name: '更多操作' }).click();
  await page.getByRole('menuitem', { name: '删除画布' }).click();
  await waitForNotice('再次点击「删除文档」确认删除当前画布');
  await page.getByRole('menuitem', { name: '再次点击确认' }).waitFor();
  await page.clock.fastForward(5000);
  await page.getByRole('menuitem', { name: '删除画布' }).click();
  assert.ok((await call('canvas_list_docs')).some((d) => d.id === id), 'the lapsed arming deleted nothing');
  await page.getByRole('menuitem', { name: '再次点击确认' }).click();
  await waitForNotice(`已删除画布文档 ${id}`);
  await page.getByRole('textbox', { name: '画布标题' }).and(page.locator('[value="未命名画布"]')).waitFor();
  assert.ok(!(await call('canvas_list_docs')).some((d) => d.id === id));
});

test('停止后续节点 during a held generation: the queue bar works while the rest is inert; the next node is not submitted', async () => {
  const id = 'canvas-e2e-stop';
  const doc = runDoc(id);
  doc.nodes.push({ id: 'h', kind: 'image_to_image', params: { prompt: '第二步' }, position: { x: 600, y: 400 } });
  doc.edges.push({ id: 'e3', from: { node: 'g', port: 'image' }, to: { node: 'h', port: 'image' } });
  await call('canvas_save_doc', { json: JSON.stringify(doc) });
  await openStored(id, `运行 ${id}`);
  // The first node's generation is held at the server until the stop has been seen, however slow the machine.
  await holdGenerations(sim);
  await page.getByRole('button', { name: '运行全部' }).click();
  const queue = page.locator('.marlix-canvas-queue');
  await queue.locator('.is-running').waitFor();
  assert.equal(await page.locator('.marlix-canvas-stage').getAttribute('inert'), '');
  await screenshots(page, 'canvas-run-mid-queue');
  await queue.getByRole('button', { name: '停止后续节点' }).click();
  await waitForNotice('将在当前节点结束后停止后续提交；已提交任务无法从这里取消。');
  await releaseGenerations(sim);
  await waitForNotice('已停止后续节点；已提交任务继续运行。完成 1 / 2 个节点');
  assert.deepEqual(
    await queue.locator('.marlix-canvas-queue-status').allInnerTexts(),
    ['完成', '未提交'],
  );
  assert.equal(await page.locator('.marlix-canvas-stage').getAttribute('inert'), null);
});

test('screens: each kind in the inspector, the open menu, and 2,000 nodes', async () => {
  const kinds = ['text', 'image_input', 'text_to_image', 'image_to_image', 'mask_input', 'inpaint', 'official_special', 'video_generation', 'result'];
  const id = 'canvas-e2e-kinds';
  const doc = {
    v: 'marlix-canvas.v0',
    id,
    title: '节点类型',
    nodes: kinds.map((kind, k) => ({ id: kind, kind, params: {}, position: { x: (k % 3) * 280, y: Math.floor(k / 3) * 320 } })),
    edges: [],
  };
  await call('canvas_save_doc', { json: JSON.stringify(doc) });
  await openStored(id, '节点类型');
  // The mini-map sits over the bottom-right card of the fitted view; these screens leave it out.
  const hideMap = await page.addStyleTag({ content: '.marlix-canvas-minimap { display: none }' });
  for (const kind of kinds) {
    await page.locator(`.react-flow__node[data-id="${kind}"] .marlix-canvas-node-title`).click();
    await page.locator('.marlix-canvas-inspector').getByText(`id：${kind}`).waitFor();
    await screenshots(page, `canvas-inspector-${kind}`);
  }
  await hideMap.evaluate((el) => el.remove());
  await page.getByRole('button', { name: '打开画布' }).click();
  await page.getByRole('menu').filter({ hasText: '最近画布' }).waitFor();
  await screenshots(page, 'canvas-open-menu');
  await page.getByRole('button', { name: '打开画布' }).click();

  const big = {
    v: 'marlix-canvas.v0',
    id: 'canvas-e2e-big',
    title: '两千节点',
    nodes: Array.from({ length: 2000 }, (_, k) => ({
      id: `n${k}`,
      kind: k % 2 ? 'text_to_image' : 'text',
      params: { text: `第 ${k} 个` },
      position: { x: (k % 50) * 260, y: Math.floor(k / 50) * 220 },
    })),
    edges: Array.from({ length: 1000 }, (_, k) => ({
      id: `e${k}`,
      from: { node: `n${2 * k}`, port: 'text' },
      to: { node: `n${2 * k + 1}`, port: 'prompt' },
    })),
  };
  await call('canvas_save_doc', { json: JSON.stringify(big) });
  await openStored('canvas-e2e-big', '两千节点');
  await page.getByText('2000 节点 · 1000 连线').waitFor();
  // The view fills in over frames and says when it has drawn all; fitted, the cards are in their far form.
  await page.locator('.marlix-canvas-stage[aria-busy="false"] .marlix-canvas-graph.is-far[aria-busy="false"]').waitFor();
  await screenshots(page, 'canvas-2000-nodes');
  // Zooming in across the far line shows the run button and summary on the very card elements that were there.
  const node = page.locator('.react-flow__node[data-id="n1025"]');
  const run = node.getByRole('button', { name: '运行节点' });
  assert.equal(await run.isHidden(), true);
  // Far out the port dots are plain elements, yet an edge still ends on its port (within the dot's box on screen).
  const port = node.locator('.react-flow__handle.target[data-handleid="prompt"]');
  assert.equal(await port.evaluate((el) => el.classList.contains('connectable')), false);
  const farEnd = await page.locator('.react-flow__edge[data-id="e512"] path.react-flow__edge-path').evaluate((path) => {
    const end = path.getPointAtLength(path.getTotalLength());
    const m = path.getScreenCTM();
    return { x: m.a * end.x + m.c * end.y + m.e, y: m.b * end.x + m.d * end.y + m.f };
  });
  const dot = await port.boundingBox();
  assert.ok(Math.abs(farEnd.x - dot.x) <= 1 && farEnd.y >= dot.y - 1 && farEnd.y <= dot.y + dot.height + 1, JSON.stringify({ farEnd, dot }));
  await node.locator('.marlix-canvas-node').evaluate((el) => (window.__farCard = el));
  const at = await node.boundingBox();
  await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -120);
  await page.locator('.marlix-canvas-graph:not(.is-far)').waitFor();
  await run.waitFor();
  await node.getByText('未配置参数').waitFor();
  // Near, the same port is the library's connectable handle again.
  assert.equal(await port.evaluate((el) => el.classList.contains('connectable')), true);
  assert.equal(await node.locator('.marlix-canvas-node').evaluate((el) => el === window.__farCard), true);
});

test('the host killed during automatic saves holds a whole document: the last answered save or a newer one', async () => {
  const id = 'canvas-e2e-kill';
  await call('canvas_save_doc', { json: JSON.stringify({ ...runDoc(id), title: '保存 0' }) });
  await openStored(id, '保存 0');
  const sent = new Map();
  const answered = new Set();
  const onSent = (payload) => {
    try {
      const m = JSON.parse(payload);
      if (m.cmd === 'canvas_save_doc') sent.set(m.id, JSON.parse(m.args.json).title);
    } catch {
      // not a command
    }
  };
  const onReceived = (payload) => {
    try {
      const m = JSON.parse(payload);
      if (m.reply !== undefined && m.ok && sent.has(m.reply)) answered.add(sent.get(m.reply));
    } catch {
      // not a reply
    }
  };
  watchers.sent = onSent;
  watchers.received = onReceived;
  const title = page.getByRole('textbox', { name: '画布标题' });
  for (let k = 1; k <= 5; k++) {
    await title.fill(`保存 ${k}`);
    await title.press('Enter');
    await until(() => answered.has(`保存 ${k}`), `save ${k} answered`);
  }
  await title.fill('保存 6');
  await title.press('Enter');
  await until(() => [...sent.values()].includes('保存 6'), 'the sixth save sent');
  await host.kill();
  host = await startBrowserHost({ home: host.home, port: host.port, token: host.token });
  const stored = JSON.parse(await call('canvas_load_doc', { id }));
  assert.ok(['保存 5', '保存 6'].includes(stored.title), stored.title);
  assert.equal(stored.nodes.length, 3);
});

test('over a JPEG turned by its EXIF orientation the mask takes the stored pixel grid the core checks', async () => {
  // 300 × 200 as stored, shown 200 × 300 by its orientation tag.
  const jpeg = join(HERE, 'fixtures', 'oriented-6.jpg');
  const id = 'canvas-e2e-oriented';
  const doc = {
    v: 'marlix-canvas.v0',
    id,
    title: '方向画布',
    nodes: [
      { id: 'm', kind: 'image_input', params: { src: jpeg }, position: { x: 0, y: 0 } },
      { id: 'p', kind: 'inpaint', params: { prompt: '改' }, position: { x: 400, y: 0 } },
    ],
    edges: [{ id: 'e', from: { node: 'm', port: 'image' }, to: { node: 'p', port: 'image' } }],
  };
  await call('canvas_save_doc', { json: JSON.stringify(doc) });
  await openStored(id, '方向画布');
  await page.locator('.react-flow__node[data-id="p"] .marlix-canvas-node-title').click();
  await page.getByRole('button', { name: '在主图上绘制蒙版' }).click();
  const dialog = page.getByRole('dialog', { name: '绘制局部重绘蒙版' });
  await page.waitForFunction(() => document.querySelector('.marlix-mask-surface')?.width === 300);
  const box = await dialog.getByLabel('用画笔涂抹修改区域；也可关闭并上传现成蒙版').boundingBox();
  assert.ok(box.width > box.height, 'the picture is shown as stored, wider than tall');
  await page.mouse.click(box.x + 30, box.y + 30);
  await dialog.getByRole('button', { name: '使用蒙版' }).click();
  await waitForNotice('蒙版已保存并连接到局部重绘节点');
  const stored = await until(async () => {
    const d = JSON.parse(await call('canvas_load_doc', { id }));
    return d.nodes.find((n) => n.kind === 'mask_input');
  }, 'the mask stored');
  const mask = PNG.sync.read(readFileSync(stored.params.src));
  assert.deepEqual([mask.width, mask.height], [300, 200]);
});
