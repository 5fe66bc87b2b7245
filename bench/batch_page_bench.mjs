// The batch mode's grid under load, in Chromium through the browser host with the real core: a planted run of
// 10,000 items opened from the recent batches, 500 item events a second for 10 s, and a scroll from the first
// card to the last. Every figure is printed against a reference measured in the same run, as the ratio lines
// scripts/bench gathers ("ratio|{what}|{value}|{target}|<=").
//
// Needs MARLIX_BROWSER_HOST (the host program) and the page in dist/; scripts/bench sets both.
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBrowser, startBrowserHost, startSimulator } from '../tests/e2e/harness.mjs';
import { logIn, openPage, workspace } from '../tests/e2e/frame.mjs';

const ITEMS = 10000;
const RATE = 500;
const SECONDS = 10;

function ratio(what, value, target) {
  console.log(`ratio|${what}|${value.toFixed(2)}|${target.toFixed(2)}|<=`);
}

function p99(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))] ?? 0;
}

// Processor time the machine's host took from this (virtual) machine, summed over its processors ("steal" in
// /proc/stat, in hundredths of a second), sampled every 20 ms until `stop` is called. A task that ran while the
// page's processor was taken away lasts longer for reasons outside the page: printed beside the figures that
// count long tasks, so that a reader can tell the two apart. Nothing when the machine keeps no such count.
function watchSteal() {
  const read = () => {
    try {
      return Number(readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/)[8]) || 0;
    } catch {
      return null;
    }
  };
  let last = read();
  const samples = [];
  const timer = last === null ? null : setInterval(() => {
    const now = read();
    if (now > last) samples.push([Date.now(), now - last]);
    last = now;
  }, 20);
  const around = (at, ms) => samples.filter(([t]) => t >= at - 20 && t <= at + ms + 40).reduce((a, [, n]) => a + n, 0) * 10;
  return {
    stop() {
      if (timer) clearInterval(timer);
      return timer ? { total: samples.reduce((a, [, n]) => a + n, 0) * 10, around } : null;
    },
  };
}

function stealText(steal, longTaskTimes) {
  if (!steal) return '';
  const each = longTaskTimes.map(([at, ms]) => `${ms.toFixed(0)} ms task: ${steal.around(at, ms)} ms taken`).join(', ');
  return `; processor time taken by the machine's host meanwhile: ${steal.total} ms over all processors${each ? ` (${each})` : ''}`;
}

/** Frame intervals and long tasks in the page from now until `stop` is called. */
async function startWatching(page) {
  await page.evaluate(() => {
    // Each watch keeps its own record: a loop still waiting for its next frame when the next watch begins must
    // not count into the new one.
    // Long tasks as [when (ms since the epoch), how long].
    const b = { frames: [], longTasks: [], last: performance.now(), on: true };
    window.__bench = b;
    const tick = (t) => {
      if (!b.on) return;
      b.frames.push(t - b.last);
      b.last = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    b.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.longTasks.push([performance.timeOrigin + e.startTime, e.duration]);
    });
    b.observer.observe({ type: 'longtask' });
  });
  const steal = watchSteal();
  return async () => {
    const seen = await page.evaluate(() => {
      const b = window.__bench;
      b.on = false;
      b.observer.disconnect();
      return { frames: b.frames.slice(1), longTasks: b.longTasks.map(([, ms]) => ms), longTaskTimes: b.longTasks };
    });
    return { ...seen, steal: steal.stop() };
  };
}

const sim = await startSimulator();
const host = await startBrowserHost();
const browser = await startBrowser({ sim });
try {
  const dir = mkdtempSync(join(tmpdir(), 'marlix-bench-'));
  await host.testRoute('plant-run', { runId: 'vorel-bench-small', count: 1, dir });
  await host.testRoute('plant-run', { runId: 'vorel-bench', count: ITEMS, dir });
  const page = await openPage(browser, host);
  await logIn(page);
  await workspace(page).waitFor();
  await page.getByRole('button', { name: /最近批次/ }).click();

  // Reference: the same requests over the page's own channel (a socket of its own, the same frames), every reply
  // parsed, nothing rendered. One read first warms the core's store as the page's first opening warms it for the
  // page; then the median of a few. Read whole for the target; read as the page reads an ended run, in stretches
  // asked for at once (`ITEM_STRETCH` in page/src/modes/batch/read-items.ts), to show the page's own share beside it.
  const STRETCH = 2000;
  const whole = [{ batchRunId: 'vorel-bench' }];
  const stretchCount = Math.ceil(ITEMS / STRETCH);
  const stretched = Array.from({ length: stretchCount }, (_, k) =>
    k < stretchCount - 1
      ? { batchRunId: 'vorel-bench', offset: k * STRETCH, limit: STRETCH }
      : { batchRunId: 'vorel-bench', offset: k * STRETCH },
  );
  const fetchOnce = (requests) =>
    page.evaluate(
      ({ token, requests, total }) =>
        new Promise((resolve, reject) => {
          const socket = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/ipc/events?token=${encodeURIComponent(token)}`);
          let t0 = 0;
          let items = 0;
          let answered = 0;
          socket.onopen = () => {
            t0 = performance.now();
            requests.forEach((args, k) => socket.send(JSON.stringify({ id: k + 1, cmd: 'get_batch_items', args })));
          };
          socket.onerror = () => reject(new Error('the reference socket failed'));
          socket.onmessage = (ev) => {
            const frame = JSON.parse(String(ev.data));
            if (typeof frame.reply !== 'number') return;
            if (!frame.ok) reject(new Error(`no items: ${frame.error}`));
            items += frame.value.length;
            if (++answered < requests.length) return;
            const ms = performance.now() - t0;
            socket.close();
            if (items !== total) reject(new Error(`${items} items read`));
            // The next frame after a reply this large comes late even with nothing rendered: printed beside the
            // reference to tell the page's own share from the channel's.
            else requestAnimationFrame(() => resolve({ ms, frameMs: performance.now() - t0 }));
          };
        }),
      { token: host.token, requests, total: ITEMS },
    );
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const RUNS = 5;

  // The page: the big run opened once to warm it, then a few openings measured, each after another run was in
  // view, so that every click loads the big one afresh.
  const rows = page.getByTestId('recent-batch');
  const openSmall = async () => {
    await rows.filter({ hasText: /总 1 ·/ }).click();
    await page.getByTestId('batch-loaded').filter({ hasText: /^已加载 1\/1/ }).waitFor();
  };
  const openBig = async () => {
    await page.evaluate(() => {
      window.__clickAt = 0;
      document.addEventListener('click', () => (window.__clickAt = performance.now()), { capture: true, once: true });
    });
    await rows.filter({ hasText: new RegExp(`总 ${ITEMS} ·`) }).click();
    return page.evaluate(
      (n) =>
        new Promise((resolve) => {
          const check = () => {
            const loaded = document.querySelector('[data-testid=batch-loaded]')?.textContent ?? '';
            if (loaded.startsWith(`已加载 ${n}`) && document.querySelector('[data-testid=batch-card]')) {
              requestAnimationFrame(() => resolve(performance.now() - window.__clickAt));
            } else requestAnimationFrame(check);
          };
          check();
        }),
      ITEMS,
    );
  };
  // Both sides warmed once, then measured in turn from the same page (the small run in view), so that what the
  // machine and the page's heap do meanwhile fall on both alike.
  await fetchOnce(whole);
  await openSmall();
  await openBig();
  const fetches = [];
  const fetchFrames = [];
  const stretchFetches = [];
  const paints = [];
  for (let i = 0; i < RUNS; i++) {
    await openSmall();
    const { ms, frameMs } = await fetchOnce(whole);
    fetches.push(ms);
    fetchFrames.push(frameMs);
    stretchFetches.push((await fetchOnce(stretched)).ms);
    paints.push(await openBig());
  }
  const fetchMs = median(fetches);
  const paintMs = median(paints);
  console.log(
    `first paint of ${ITEMS} cards after the click: ${paints.map((v) => v.toFixed(1)).join(', ')} ms (median ${paintMs.toFixed(1)}); ` +
      `fetch and parse alone: ${fetches.map((v) => v.toFixed(1)).join(', ')} ms (median ${fetchMs.toFixed(1)}); ` +
      `fetch and parse to the next frame: ${fetchFrames.map((v) => v.toFixed(1)).join(', ')} ms (median ${median(fetchFrames).toFixed(1)}); ` +
      `fetch and parse in the page's stretches: ${stretchFetches.map((v) => v.toFixed(1)).join(', ')} ms (median ${median(stretchFetches).toFixed(1)})`,
  );
  ratio('batch page: first paint of 10k cards / fetch and parse', paintMs / Math.max(fetchMs, 1), 1.5);
  ratio('batch page: first paint of 10k cards / 300 ms', paintMs / 300, 1);

  // Idle frames, then the same span under 500 item events a second.
  let stop = await startWatching(page);
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const idle = await stop();
  stop = await startWatching(page);
  const started = Date.now();
  let sent = 0;
  while (Date.now() - started < SECONDS * 1000) {
    const due = Math.floor(((Date.now() - started) / 1000) * RATE);
    const batch = [];
    for (; sent < due; sent++) {
      const i = sent % ITEMS;
      batch.push(
        host.testRoute('emit', {
          event: 'batch-item-event',
          payload: {
            type: sent % 2 ? 'item_progress' : 'item_completed',
            batchRunId: 'vorel-bench',
            itemId: `vorel-bench-item-${i}`,
            index: i,
            total: ITEMS,
            fileName: `photo-${i}.jpg`,
            originalPath: `${dir}/photo-${i}.jpg`,
            status: sent % 2 ? 'generating' : 'completed',
            progressText: '生成中',
          },
        }),
      );
    }
    await Promise.all(batch);
    await new Promise((r) => setTimeout(r, 20));
  }
  const storm = await stop();
  const longest = Math.max(0, ...storm.longTasks);
  console.log(
    `${sent} events in ${SECONDS} s: p99 frame ${p99(storm.frames).toFixed(1)} ms (idle ${p99(idle.frames).toFixed(1)} ms), ` +
      `longest task ${longest.toFixed(1)} ms, ${storm.longTasks.length} tasks over 50 ms` +
      stealText(storm.steal, storm.longTaskTimes),
  );
  ratio('batch page: p99 frame under 500 events/s / idle', p99(storm.frames) / Math.max(p99(idle.frames), 1), 2);
  ratio('batch page: longest task under 500 events/s / 50 ms', longest / 50, 1);

  // A scroll from the first card to the last.
  stop = await startWatching(page);
  const grid = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const grid = document.querySelector('[data-testid=batch-grid]');
        const started = performance.now();
        // Steps that found the view above where the previous one left it: rows measured above it moved it back.
        let back = 0;
        let reached = 0;
        const step = () => {
          if (grid.scrollTop < reached) back += 1;
          grid.scrollTop += grid.clientHeight;
          reached = grid.scrollTop;
          if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1) {
            resolve({
              width: grid.clientWidth,
              height: grid.clientHeight,
              scrolled: grid.scrollHeight,
              ms: performance.now() - started,
              back,
            });
          } else requestAnimationFrame(step);
        };
        step();
      }),
  );
  const scroll = await stop();
  const scrollLongest = Math.max(0, ...scroll.longTasks);
  console.log(
    `scroll end to end: ${scroll.frames.length} frames over ${grid.scrolled} px (grid ${grid.width}×${grid.height}) ` +
      `in ${(grid.ms / 1000).toFixed(1)} s, ${grid.back} steps moved back, ` +
      `longest task ${scrollLongest.toFixed(1)} ms, ${scroll.longTasks.length} tasks over 50 ms` +
      stealText(scroll.steal, scroll.longTaskTimes),
  );
  ratio('batch page: longest task while scrolling 10k cards / 50 ms', scrollLongest / 50, 1);
} finally {
  await browser.stop();
  await host.stop();
  await sim.stop();
}
