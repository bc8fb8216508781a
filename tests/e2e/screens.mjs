// Screenshots of every page of the menu (and the pages they lead to) at 1050 x 680 and 1920 x 1080,
// and the first page of the A4 printout of every printable page, for a person to look at. Runs on
// a copy of a generated shop when one is given (ZV_SHOP_DB, default: the pages benchmark's five-year
// shop when it is there), else on an empty one. Not a test: scripts/screenshots.sh runs it.
//   ZV_SERVER_BIN=build/test/src/app/zelto-vozero-server node tests/e2e/screens.mjs [page-filter]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startShopCopy, launchBrowser, newPage, login, SCREENSHOT_DIR } from './support.mjs';

const OUT = join(SCREENSHOT_DIR, process.env.ZV_SCREENS_OUT ?? 'pages');
const SIZES = [{ width: 1050, height: 680 }, { width: 1920, height: 1080 }];
const filter = process.argv[2] || '';

// Prints to PDF as the print dialog would and shows the first page in Chromium's own viewer.
async function printFirstPage(page, name, viewer) {
  // A five-year list would print thousands of sheets; the first sheets are what is looked at.
  await page.evaluate(() => {
    const kept = new Map();
    document.querySelectorAll('tbody tr').forEach((row) => {
      const list = row.closest('.card, section, main');
      const count = (kept.get(list) || 0) + 1;
      kept.set(list, count);
      if (count > 80) row.remove();
    });
  });
  const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  const file = join(OUT, `${name}.pdf`);
  writeFileSync(file, pdf);
  const look = await viewer.newPage({ viewport: { width: 1000, height: 1000 } });
  await look.goto(`file://${file}#page=1&toolbar=0&view=Fit`);
  await look.waitForTimeout(5000);  // the viewer draws after it loads, with nothing to wait on
  await look.screenshot({ path: join(OUT, `${name}-print.png`) });
  await look.close();
  const box = /\/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\]/.exec(pdf.toString('latin1'));
  const pages = (pdf.toString('latin1').match(/\/Type\s*\/Page[^s]/g) || []).length;
  return box ? `${Math.round(box[1] * 25.4 / 72)} x ${Math.round(box[2] * 25.4 / 72)} mm, ${pages} page(s)` : '?';
}

const server = await startShopCopy(process.env.ZV_SHOP_DB ?? '/tmp/zv-bench-shops/scale-1/zelto_smart.db');
const browser = await launchBrowser();
const viewer = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
mkdirSync(OUT, { recursive: true });
try {
  const page = await newPage(browser, SIZES[0]);
  page.setDefaultTimeout(300000);
  await login(page, server.url);
  // The menu's pages, then pages reached from them.
  const paths = await page.$$eval('.sidebar a.nav-link', (links) => links.map((a) => a.getAttribute('href')));
  paths.push('/minha-senha', '/os/nova', '/pagina-que-nao-existe');
  const firstLink = async (list, selector) => {
    await page.goto(`${server.url}${list}`);
    return page.$eval(selector, (a) => a.getAttribute('href')).catch(() => null);
  };
  for (const [list, selector] of [['/os?q=1', 'table a[href^="/os/"]'], ['/clientes?q=silva', '.client-rows td:first-child > a'],
    ['/estoque?q=tela', '.row-actions a[href*="/editar"]'], ['/vendas', 'a[href^="/vendas/"]'],
    ['/usuarios', '.row-actions a[href*="/editar"]']]) {
    const href = await firstLink(list, selector);
    if (href) paths.push(href);
  }
  for (const path of paths) {
    if (filter && !path.includes(filter)) continue;
    const slug = path.replace(/^\//, '').replace(/[^a-z0-9]+/gi, '-').replace(/-$/, '') || 'inicio';
    const report = [];
    // One visit per page (a five-year list takes a while in a debug build); the window is resized.
    await page.setViewportSize(SIZES[0]);
    const started = Date.now();
    const response = await page.goto(`${server.url}${path}`);
    report.push(`${response.status()} in ${Date.now() - started} ms`);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(OUT, `${slug}-${size.width}.png`) });
    }
    await page.setViewportSize(SIZES[0]);
    if (await page.$('[data-print]')) report.push(`print: ${await printFirstPage(page, slug, viewer)}`);
    console.log(`${path}  ${report.join(' · ')}`);
  }
  if (page.errors.length) console.log(`console errors:\n  ${page.errors.join('\n  ')}`);
} finally {
  await viewer.close();
  await browser.close();
  await server.stop();
}
