// How the long lists arrive in Chromium: for each list page of a generated big shop, the time from
// the request to the first rows painted, to the whole list loaded and laid out, and the longest
// task the page held the browser's main thread for (what a click waits for at worst).
//
// Run against the Release server, with a shop made by the pages benchmark:
//   bench/browser/list_paint.sh [rounds] [shop database] [path parts, comma-separated]
// Pages are taken in turns, medians quoted; the server and Chromium share the machine.
// ZV_BEFORE_BIN names the server program of another build (say, the one before a change; it finds
// its own templates beside it): each page is then also taken from it, in the same turns.
import { launchBrowser, newPage, login, startShopCopy } from '../../tests/e2e/support.mjs';

const rounds = Number(process.argv[2] || 5);
const shop = process.argv[3] || '/tmp/zv-bench-shops/scale-1/zelto_smart.db';
const only = process.argv[4] || '';
const PAGES = [
  { name: 'order list', path: '/os', rows: '.orders-table tbody tr' },
  { name: 'messages', path: '/mensagens', rows: '[data-entry]' },
  { name: 'stock', path: '/estoque', rows: 'table tbody tr' },
  { name: 'client list', path: '/clientes', rows: 'table tbody tr' },
  { name: 'devices', path: '/aparelhos', rows: 'table tbody tr' },
  { name: 'warranty', path: '/garantias', rows: 'table tbody tr' },
].filter((p) => only.split(',').some((part) => p.path.includes(part)));

// Installed before the page's own scripts: notes when the first row exists and the frame after it
// was painted, the frame after the load event, and the page's long tasks.
function watchPaint(rowSelector) {
  const marks = { firstRows: null, loaded: null, longestTask: 0, rows: 0 };
  window.__paint = marks;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) marks.longestTask = Math.max(marks.longestTask, entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  const afterNextFrame = (note) => requestAnimationFrame(() => setTimeout(() => note(performance.now()), 0));
  const seen = new MutationObserver(() => {
    if (document.querySelector(rowSelector)) {
      seen.disconnect();
      afterNextFrame((t) => { marks.firstRows = t; });
    }
  });
  seen.observe(document, { childList: true, subtree: true });
  window.addEventListener('load', () => afterNextFrame((t) => {
    marks.loaded = t;
    marks.rows = document.querySelectorAll(rowSelector).length;
  }));
}

async function measure(page, url, rowSelector) {
  await page.addInitScript(watchPaint, rowSelector);
  await page.goto(url, { waitUntil: 'load', timeout: 600000 });
  await page.waitForFunction(() => window.__paint && window.__paint.loaded !== null, null,
    { timeout: 600000, polling: 200 });
  return page.evaluate(() => ({
    ...window.__paint,
    bytes: performance.getEntriesByType('navigation')[0].decodedBodySize,
    firstByte: performance.getEntriesByType('navigation')[0].responseStart,
    lastByte: performance.getEntriesByType('navigation')[0].responseEnd,
  }));
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// This build's server, and the other build's when one is named; each on its own copy of the shop.
const builds = [{ label: '', bin: process.env.ZV_SERVER_BIN }];
if (process.env.ZV_BEFORE_BIN) builds.unshift({ label: 'before: ', bin: process.env.ZV_BEFORE_BIN });
for (const build of builds) {
  process.env.ZV_SERVER_BIN = build.bin;
  build.server = await startShopCopy(shop);
}
const browser = await launchBrowser();
try {
  const targets = [];
  for (const build of builds) {
    const signIn = await newPage(browser, { width: 1920, height: 1080 });
    await login(signIn, build.server.url);
    build.cookies = await signIn.context().cookies();
    await signIn.context().close();
  }
  for (const p of PAGES) for (const build of builds) targets.push({ ...p, build, name: build.label + p.name });
  const results = new Map(targets.map((t) => [t.name, []]));
  for (let round = 0; round < rounds + 1; ++round) {
    for (const target of targets) {
      const page = await newPage(browser, { width: 1920, height: 1080 });
      await page.context().addCookies(target.build.cookies);
      const marks = await measure(page, `${target.build.server.url}${target.path}`, target.rows);
      if (page.errors.length) throw new Error(`${target.path}: ${page.errors.join('; ')}`);
      await page.context().close();
      if (round > 0) results.get(target.name).push(marks);  // the first round warms the caches
      console.error(`round ${round} ${target.name}: first byte ${marks.firstByte.toFixed(0)} ms, last byte ` +
        `${marks.lastByte.toFixed(0)} ms, first rows ${marks.firstRows?.toFixed(0)} ms, loaded ${marks.loaded.toFixed(0)} ms, ` +
        `longest task ${marks.longestTask.toFixed(0)} ms`);
    }
  }
  console.log(`shop ${shop}, ${rounds} rounds, medians (ms from navigation start)`);
  console.log('page                      rows      MB   first byte   last byte   first rows painted   whole list laid out   longest task');
  for (const [name, runs] of results) {
    const m = (key) => median(runs.map((r) => r[key])).toFixed(0);
    const mb = (runs[0].bytes / 1048576).toFixed(1);
    console.log(`${name.padEnd(23)} ${String(runs[0].rows).padStart(6)} ${mb.padStart(7)} ${m('firstByte').padStart(12)} ` +
      `${m('lastByte').padStart(11)} ${m('firstRows').padStart(20)} ${m('loaded').padStart(21)} ${m('longestTask').padStart(14)}`);
  }
} finally {
  await browser.close();
  for (const build of builds) await build.server.stop();
}
