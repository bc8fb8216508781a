import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { useServerAndBrowser, newPage, login, screenshot, SCREENSHOT_DIR } from './support.mjs';

const shared = useServerAndBrowser();

async function notice(page) {
  return (await page.textContent('.notices')).trim();
}

async function balance(page) {
  await page.goto(`${shared.server.url}/financeiro`);
  return (await page.textContent('[data-total=balance]')).trim();
}

// The page size of a PDF's first page in points, from its MediaBox.
function pdfPageSize(path) {
  const text = readFileSync(path).toString('latin1');
  const box = /\/MediaBox\s*\[\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*\]/.exec(text);
  assert.ok(box, 'PDF has a MediaBox');
  return { width: Number(box[3]) - Number(box[1]), height: Number(box[4]) - Number(box[2]) };
}

// The printed page as the browser lays it out: print media at the paper's width, first page only.
async function printedFirstPage(page, name, widthPx, heightPx) {
  await page.emulateMedia({ media: 'print' });
  const size = page.viewportSize();
  await page.setViewportSize({ width: widthPx, height: heightPx });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`), clip: { x: 0, y: 0, width: widthPx, height: heightPx } });
  await page.setViewportSize(size);
  await page.emulateMedia({ media: null });
}

test('sells two products with the keyboard, prints the receipt, cancels it and the cash and report follow', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const page = await newPage(shared.browser);
  const url = shared.server.url;
  // Counts the print dialogs the pages open instead of opening them.
  await page.addInitScript(() => { window.__prints = 0; window.print = () => { window.__prints += 1; }; });
  await login(page, url);

  // Two products and an opening balance.
  for (const form of [
    { name: 'Película Galaxy A15', sku: 'PL-A15', category: 'Películas', quantity: '5', sale_price: '25,00', cost_price: '8,00' },
    { name: 'Cabo USB-C Turbo', sku: 'CB-USBC', category: 'Cabos', quantity: '3', sale_price: '19,90', cost_price: '6,00' },
  ]) {
    const res = await page.request.post(`${url}/estoque`, { form, maxRedirects: 0 });
    assert.equal(res.status(), 302);
  }
  await page.goto(`${url}/financeiro`);
  await page.selectOption('select[name=kind]', 'entrada');
  await page.fill('input[name=amount]', '100,00');
  await page.fill('input[name=description]', 'Troco inicial');
  await Promise.all([page.waitForNavigation(), page.click('form.finance-form button[type=submit]')]);
  assert.match(await notice(page), /Movimentação financeira registrada/);
  const before = await balance(page);
  assert.equal(before, 'R$ 100,00');

  // The counter: the search has the focus on arrival; everything below is typed.
  await page.goto(`${url}/vendas`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sales-search');
  await page.keyboard.type('pelicula a15');
  await page.waitForSelector('#sales-results [role=option]');
  await page.keyboard.press('Enter');
  await page.keyboard.type('CB-USBC');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#cart-lines tr[data-index]').count(), 2);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sales-search');
  // Tab to the first line's quantity, make it 2, Enter goes back to the search.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('2');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sales-search');
  // On to the discount: past each line's quantity, price and remove button.
  for (let i = 0; i < 7; i++) await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'discount-percent');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('10');
  assert.equal((await page.textContent('#sale-subtotal')).trim(), 'R$ 69,90');
  assert.equal((await page.textContent('#sale-discount')).trim(), '− R$ 6,99');
  assert.equal((await page.textContent('#sale-total')).trim(), 'R$ 62,91');
  await page.keyboard.press('Tab');
  await page.keyboard.press('ArrowDown');  // Dinheiro
  await page.keyboard.press('Tab');
  await page.keyboard.type('Joana Lima');
  await screenshot(page, 'sales-counter-1050');
  const wide = await newPage(shared.browser, { width: 1920, height: 1080 });
  await wide.context().addCookies(await page.context().cookies());
  await wide.goto(`${url}/vendas`);
  await wide.keyboard.type('cabo');
  await wide.waitForSelector('#sales-results [role=option]');
  await screenshot(wide, 'sales-counter-search-1920');
  assert.deepEqual(wide.errors, []);
  await wide.close();

  await Promise.all([page.waitForURL(/\/vendas\/\d+/), page.keyboard.press('Control+Enter')]);
  assert.match(page.url(), /\/vendas\/1(\?|$)/);
  await page.waitForFunction(() => window.__prints === 1);
  assert.doesNotMatch(page.url(), /print=1/);
  const receipt = page.locator('article.receipt');
  assert.match(await receipt.textContent(), /Venda #000001/);
  assert.match(await receipt.textContent(), /Joana Lima/);
  assert.match(await receipt.textContent(), /Dinheiro/);
  assert.match(await receipt.locator('.grand').textContent(), /R\$ 62,91/);
  await screenshot(page, 'sale-receipt-1050');

  // Paper: A4 and, chosen on the page, 80 mm thermal.
  const a4 = join(SCREENSHOT_DIR, 'sale-receipt-a4.pdf');
  await page.pdf({ path: a4, preferCSSPageSize: true, printBackground: true });
  const a4Size = pdfPageSize(a4);
  const pageRule = await page.evaluate(() => document.getElementById('page-size').textContent);
  assert.ok(Math.abs(a4Size.width - 595.3) < 2 && Math.abs(a4Size.height - 841.9) < 2, JSON.stringify(a4Size) + pageRule);
  await printedFirstPage(page, 'sale-receipt-print-a4', 794, 1123);
  await page.selectOption('[data-paper]', '80mm');
  assert.match(page.url(), /papel=80mm/);
  const thermal = join(SCREENSHOT_DIR, 'sale-receipt-80mm.pdf');
  await page.pdf({ path: thermal, preferCSSPageSize: true, printBackground: true });
  const thermalSize = pdfPageSize(thermal);
  assert.ok(Math.abs(thermalSize.width - 226.8) < 2, JSON.stringify(thermalSize));
  await printedFirstPage(page, 'sale-receipt-print-80mm', 302, 700);

  // The month's report shows the sale.
  await page.goto(`${url}/relatorios`);
  const cards = await page.textContent('.report-cards');
  assert.match(cards, /Vendas concluídas\s*1\s*R\$ 62,91/);
  assert.match(await page.textContent('body'), /Película Galaxy A15/);
  await screenshot(page, 'reports-after-sale-1050');
  assert.equal(await balance(page), 'R$ 162,91');

  // Cancel with a reason.
  await page.goto(`${url}/vendas/1`);
  await page.getByRole('button', { name: 'Cancelar venda' }).click();
  const dialog = page.locator('dialog#cancelar-venda');
  assert.ok(await dialog.isVisible());
  await dialog.locator('input[name=cancellation_reason]').fill('Cliente desistiu da compra');
  await screenshot(page, 'sale-cancel-dialog-1050');
  await Promise.all([page.waitForNavigation(), dialog.getByRole('button', { name: 'Cancelar venda' }).click()]);
  assert.match(await notice(page), /Venda #000001 cancelada\. Os produtos voltaram ao estoque/);
  assert.match(await page.textContent('.receipt-cancelled'), /Cliente desistiu da compra/);

  assert.equal(await balance(page), before);
  await screenshot(page, 'finance-after-cancel-1050');
  await page.goto(`${url}/relatorios`);
  assert.match(await page.textContent('.report-cards'), /Vendas concluídas\s*0/);
  assert.match(await page.textContent('body'), /Nenhuma venda concluída neste mês/);

  assert.deepEqual(page.errors, []);
});
