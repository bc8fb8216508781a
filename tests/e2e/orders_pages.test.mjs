// The order list of a big shop (50,000 orders) with its search, an order's page with the ready
// prompt, its A4 and 80 mm printouts through Chromium's PDF printing, the warranty page, and
// deleting an order from its page.
import { test } from 'node:test';

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { useServerAndBrowser, newPage, login, screenshot, SCREENSHOT_DIR } from './support.mjs';

const shared = useServerAndBrowser();
const ORDER_COUNT = 50000;

function sql(script) {
  execFileSync('sqlite3', [join(shared.server.dataDir, 'zelto_smart.db')], { input: `PRAGMA busy_timeout = 30000;\n${script}` });
}

// A shop of some years, written straight into the database (the order form is another page): one
// client and device per order, most delivered, and a few orders the tests open. Written once, by
// the first test, after the file's server has started.
let seeded = false;
function seedShop() {
  if (seeded) return;
  seeded = true;
  sql(`
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ORDER_COUNT})
INSERT INTO clients (id, name, phone, cpf, email, created_at)
  SELECT i, 'Cliente ' || i || CASE i % 7 WHEN 0 THEN ' Silva' WHEN 1 THEN ' Souza' ELSE ' Lima' END,
         '(11) 9' || printf('%08d', i), printf('%011d', i), 'cliente' || i || '@exemplo.com',
         strftime('%Y-%m-%dT%H:%M:%S', '2021-01-01', '+' || (i * 52) || ' minutes')
  FROM n;
INSERT INTO devices (id, client_id, device_type, brand, model, imei, unlock_type, created_at)
  SELECT id, id, 'Celular', CASE id % 4 WHEN 0 THEN 'Samsung' WHEN 1 THEN 'Apple' WHEN 2 THEN 'Motorola' ELSE 'Xiaomi' END,
         'Modelo ' || (id % 30), printf('35%013d', id), 'Nenhum', created_at FROM clients;
INSERT INTO service_orders (os_number, client_id, device_id, reported_issue, service_requested, quote_value, amount_paid,
                            status, warranty_days, created_at, updated_at, ready_at, delivered_at)
  SELECT 124 + id, id, id, 'Defeito ' || (id % 11), 'Serviço ' || (id % 13), 100 + (id % 400), 0,
         CASE WHEN id > ${ORDER_COUNT - 40} THEN 'Em Reparo' WHEN id % 20 = 0 THEN 'Cancelado' ELSE 'Entregue' END,
         90, created_at, created_at, NULL,
         CASE WHEN id % 20 <> 0 AND id <= ${ORDER_COUNT - 40} THEN strftime('%Y-%m-%dT%H:%M:%S', created_at, '+3 days') END
  FROM clients;
INSERT INTO clients (name, phone, cpf, email, created_at) VALUES ('Ana Teste Prontinha', '(11) 98765-4321', '', 'ana@exemplo.com', '2030-01-01T09:00:00');
INSERT INTO devices (client_id, device_type, brand, model, imei, color, unlock_type, device_pattern, created_at)
  VALUES (last_insert_rowid(), 'Celular', 'Samsung', 'Galaxy A12', '356789012345678', 'Preto', 'Padrão de desenho', '1-2-3-6-9', '2030-01-01T09:00:00');
INSERT INTO service_orders (os_number, client_id, device_id, reported_issue, accessories, service_requested, service_value,
                            quote_value, amount_paid, payment_method, status, warranty_days, warranty_covered_text,
                            warranty_not_covered_text, checklist_json, expected_date, created_at, updated_at, ready_at)
  VALUES (${ORDER_COUNT + 125}, (SELECT MAX(id) FROM clients), (SELECT MAX(id) FROM devices), 'Tela quebrada após queda',
          'Capinha, Chip', 'Troca de tela e película', 380, 380, 100, 'Pix', 'Pronto p/ Retirada', 90,
          'Defeitos de fabricação da peça instalada.', 'Danos por quedas, impactos, líquidos.',
          '{"_performed": true, "carcaca": "OK", "tela": "Com defeito", "bateria": "OK", "aparelho_liga": "OK"}', date('now', '+1 day'),
          strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime', '-1 hour'), strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'),
          strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'));
INSERT INTO clients (name, phone, created_at) VALUES ('Bruno Para Excluir', '(21) 99999-0000', '2030-01-01T09:00:00');
INSERT INTO devices (client_id, brand, model, unlock_type, created_at) VALUES (last_insert_rowid(), 'Apple', 'iPhone 8', 'Nenhum', '2030-01-01T09:00:00');
INSERT INTO service_orders (os_number, client_id, device_id, reported_issue, quote_value, status, warranty_days, created_at, updated_at)
  VALUES (${ORDER_COUNT + 126}, (SELECT MAX(id) FROM clients), (SELECT MAX(id) FROM devices), 'Não carrega', 150, 'Recebido', 90,
          strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime', '-30 minutes'), strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'));
UPDATE number_sequences SET last_number = ${ORDER_COUNT + 126} WHERE sequence_key = 'os';
INSERT OR IGNORE INTO number_sequences (sequence_key, last_number) VALUES ('os', ${ORDER_COUNT + 126});
COMMIT;`);
}

// The whole list is one page of some megabytes; a sanitizer build on a busy machine needs minutes.
const SLOW = 240000;
// Each test closes the pages of the one before, so that a list of 50,000 rows left open does not
// hold the browser busy.
const openPages = [];
async function pageFor(options) {
  for (const old of openPages.splice(0)) await old.context().close();
  const page = await newPage(shared.browser, options);
  openPages.push(page);
  page.setDefaultTimeout(SLOW);
  page.setDefaultNavigationTimeout(SLOW);
  return page;
}

async function idOf(page, number) {
  const href = await page.locator('tbody tr', { hasText: `#${number}` }).first().locator('a').getAttribute('href');
  return Number(href.split('/').pop());
}

test('the order list of 50,000 orders opens, filters and searches', async () => {
  seedShop();
  const page = await pageFor({ width: 1920, height: 1080 });
  await login(page, shared.server.url);
  const started = Date.now();
  await page.goto(`${shared.server.url}/os`, { waitUntil: 'commit' });
  await page.locator('tbody tr').first().waitFor();
  const usable = Date.now() - started;
  await page.waitForLoadState('load');
  const loaded = Date.now() - started;
  console.log(`order list of ${ORDER_COUNT + 2} orders: usable after ${usable} ms, loaded after ${loaded} ms`);
  assert.equal(await page.locator('tbody tr').count(), ORDER_COUNT + 2);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'q');
  assert.match(await page.locator('.chip.is-active').textContent(), /Todas\s+50\.002/);
  // Newest first: the two orders of the fixture lead the list.
  assert.match(await page.locator('tbody tr').first().textContent(), /#050126.*Bruno Para Excluir/);
  await page.screenshot({ path: `${SCREENSHOT_DIR}/orders-list-1920.png` });

  await page.setViewportSize({ width: 1050, height: 680 });
  await page.screenshot({ path: `${SCREENSHOT_DIR}/orders-list-1050.png` });

  // A status chip, then a search typed in the focused box.
  await Promise.all([page.waitForNavigation(), page.locator('.chip', { hasText: 'Pronto p/ Retirada' }).click()]);
  assert.equal(await page.locator('tbody tr').count(), 1);
  await page.keyboard.type('prontinha');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(new URL(page.url()).searchParams.get('status'), 'Pronto p/ Retirada');
  assert.equal(await page.locator('tbody tr').count(), 1);
  // Numbers are matched as plain digits: "125" finds order 125, "000125" does not.
  await page.goto(`${shared.server.url}/os?q=125`);
  assert.equal(await page.locator('a', { hasText: '#000125' }).count(), 1);
  await page.goto(`${shared.server.url}/os?q=000125`);
  assert.equal(await page.locator('a', { hasText: '#000125' }).count(), 0);
  await page.goto(`${shared.server.url}/os?q=${encodeURIComponent('silva')}`);
  const silva = await page.locator('tbody tr').count();
  assert.ok(silva > 7000 && silva < 7200, `${silva} orders of a Silva`);
  await page.screenshot({ path: `${SCREENSHOT_DIR}/orders-search-1050.png` });

  // A click anywhere on a row opens the order.
  await page.goto(`${shared.server.url}/os?q=prontinha`);
  await Promise.all([page.waitForNavigation(), page.locator('tbody tr td', { hasText: 'Ana Teste Prontinha' }).click()]);
  assert.match(page.url(), /\/os\/\d+$/);
  assert.deepEqual(page.errors, []);
});

test('the ready prompt opens the WhatsApp link and leaves the page', async () => {
  seedShop();
  const page = await pageFor({ width: 1050, height: 680 });
  await page.context().route('https://wa.me/**', (route) => route.fulfill({ status: 200, body: 'WhatsApp' }));
  await login(page, shared.server.url);
  await page.goto(`${shared.server.url}/os?q=prontinha`);
  const id = await idOf(page, '050125');
  await page.goto(`${shared.server.url}/os/${id}?notify_ready=1`);
  const prompt = page.locator('[data-ready-prompt]');
  assert.ok(await prompt.isVisible());
  assert.match(await prompt.textContent(), /Olá, Ana Teste Prontinha! .* Seu Samsung Galaxy A12, da OS #050125, está pronto para retirada/);
  await screenshot(page, 'order-detail-ready-1050');
  const [popup] = await Promise.all([page.waitForEvent('popup'), prompt.getByText('Enviar pelo WhatsApp').click()]);
  await popup.waitForLoadState();
  assert.match(popup.url(), /^https:\/\/wa\.me\/5511987654321\?text=Ol%C3%A1%2C%20Ana%20Teste/);
  await popup.close();
  await prompt.waitFor({ state: 'detached' });
  assert.doesNotMatch(page.url(), /notify_ready/);
  // Unlock data is shown with the pattern drawn to a user who holds the right (the administrator).
  assert.ok(await page.locator('svg.pattern-view').isVisible());
  assert.deepEqual(page.errors, []);
});

// Prints the page to PDF as the print dialog would, and shows its first page in Chromium's viewer
// for a screenshot; answers the PDF's first page size in millimetres.
async function printAndLook(page, name) {
  const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = join(SCREENSHOT_DIR, `${name}.pdf`);
  writeFileSync(file, pdf);
  const box = /\/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\]/.exec(pdf.toString('latin1'));
  const viewer = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
  try {
    const look = await viewer.newPage({ viewport: { width: 900, height: 1250 } });
    await look.goto(`file://${file}#page=1&toolbar=0&view=Fit`);
    // The viewer draws the page after it loads, with nothing to wait on from outside.
    await look.waitForTimeout(6000);
    await look.screenshot({ path: join(SCREENSHOT_DIR, `${name}-page1.png`) });
  } finally {
    await viewer.close();
  }
  const pt = 25.4 / 72;
  return { width: Number(box[1]) * pt, height: Number(box[2]) * pt, bytes: pdf.length };
}

test('an order prints on A4 and as an 80 mm receipt, each opening the print dialog when asked', async () => {
  seedShop();
  const page = await pageFor({ width: 1920, height: 1080 });
  await page.addInitScript(() => { window.__printed = 0; window.print = () => { window.__printed += 1; }; });
  await login(page, shared.server.url);
  await page.goto(`${shared.server.url}/os?q=prontinha`);
  const id = await idOf(page, '050125');

  await page.goto(`${shared.server.url}/os/${id}`);
  await screenshot(page, 'order-detail-1920');
  await page.setViewportSize({ width: 1050, height: 680 });
  await screenshot(page, 'order-detail-1050');
  assert.equal(await page.evaluate(() => window.__printed), 0);
  await page.getByRole('button', { name: 'Imprimir A4' }).click();
  assert.equal(await page.evaluate(() => window.__printed), 1);

  await page.goto(`${shared.server.url}/os/${id}?print=1`);
  await page.waitForFunction(() => window.__printed === 1);
  const a4 = await printAndLook(page, 'order-print-a4');
  assert.ok(Math.abs(a4.width - 210) < 1 && Math.abs(a4.height - 297) < 1, JSON.stringify(a4));

  await page.goto(`${shared.server.url}/os/${id}`);
  await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'Imprimir cupom 80 mm' }).click()]);
  await page.waitForFunction(() => window.__printed === 1);
  await screenshot(page, 'order-receipt-1050');
  const receipt = await printAndLook(page, 'order-print-80mm');
  assert.ok(Math.abs(receipt.width - 80) < 1, JSON.stringify(receipt));
  assert.ok(receipt.height > 80 && receipt.height < 297, JSON.stringify(receipt));
  assert.deepEqual(page.errors, []);
});

test('the warranty page lists running and expired warranties and searches them', async () => {
  seedShop();
  const page = await pageFor({ width: 1050, height: 680 });
  await login(page, shared.server.url);
  const started = Date.now();
  await page.goto(`${shared.server.url}/garantias`, { waitUntil: 'commit' });
  await page.waitForLoadState('load');
  console.log(`warranty page of ${ORDER_COUNT + 2} orders: loaded after ${Date.now() - started} ms`);
  // Counts are written with thousands separators ("47.000").
  const count = async (kind) => Number((await page.locator(`[data-count=${kind}]`).textContent()).replace(/\./g, ''));
  const active = await count('active');
  const expired = await count('expired');
  assert.equal(active + expired, ORDER_COUNT + 2);
  assert.equal(await page.locator('#garantias-vencidas tbody tr').count(), expired);
  // The window only: a full-page picture of 50,000 rows is more than the browser will draw.
  await page.screenshot({ path: `${SCREENSHOT_DIR}/warranty-1050.png` });
  await page.fill('input[name=q]', 'ana@exemplo.com');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(await page.locator('#garantias-ativas tbody tr').count(), 1);
  assert.match(await page.locator('#garantias-ativas tbody tr').textContent(), /Aguardando entrega/);
  assert.deepEqual(page.errors, []);
});

test('an order is deleted from its page after confirming', async () => {
  seedShop();
  const page = await pageFor({ width: 1050, height: 680 });
  await login(page, shared.server.url);
  await page.goto(`${shared.server.url}/os?q=${encodeURIComponent('Bruno Para Excluir')}`);
  const id = await idOf(page, '050126');
  await page.goto(`${shared.server.url}/os/${id}`);
  await page.getByRole('button', { name: 'Excluir' }).click();
  const dialog = page.locator('dialog#excluir-os');
  assert.ok(await dialog.isVisible());
  await page.screenshot({ path: `${SCREENSHOT_DIR}/order-delete-dialog-1050.png` });
  // Cancel keeps the order.
  await dialog.getByRole('button', { name: 'Cancelar' }).click();
  assert.ok(!(await dialog.isVisible()));
  await page.getByRole('button', { name: 'Excluir' }).click();
  // The answer leads back to the whole list.
  await Promise.all([page.waitForNavigation({ waitUntil: 'commit' }), dialog.getByRole('button', { name: 'Excluir OS' }).click()]);
  assert.equal(new URL(page.url()).pathname, '/os');
  await page.locator('.notices').waitFor();
  assert.match(await page.locator('.notices').textContent(), /OS #050126 excluída\. Esse número nunca será reutilizado\./);
  await page.goto(`${shared.server.url}/os?q=${encodeURIComponent('Bruno Para Excluir')}`);
  assert.match(await page.locator('tbody').textContent(), /Nenhuma OS encontrada/);
  const response = await page.goto(`${shared.server.url}/os/${id}`);
  assert.equal(response.status(), 404);
});
