// The order form as a person at the counter uses it: pick a client by two letters, fill the device
// and the checklist, add a part by keyboard, discount and payment, "Salvar e imprimir"; reopen and
// mark the order ready; a save refused for stock keeps everything typed. Screenshots at both sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot, SCREENSHOT_DIR } from './support.mjs';

const shared = useServerAndBrowser();

async function seed(page) {
  const url = shared.server.url;
  const client = await page.request.post(`${url}/clientes`, {
    form: { name: 'Joana Tavares', phone: '(11) 97654-3210', email: 'joana@exemplo.com.br' }, maxRedirects: 0,
  });
  assert.equal(client.status(), 302);
  for (const product of [
    { name: 'Bateria Z10', sku: 'BT-Z10', quantity: '3', sale_price: '89,90', cost_price: '40' },
    { name: 'Tela Z10', sku: 'TL-Z10', quantity: '1', sale_price: '250', cost_price: '120' },
  ]) {
    const answer = await page.request.post(`${url}/estoque`, { form: product, maxRedirects: 0 });
    assert.equal(answer.status(), 302);
  }
}

async function productId(page, name) {
  const html = await (await page.request.get(`${shared.server.url}/os/nova`)).text();
  const catalog = JSON.parse(html.match(/<script type="application\/json" data-cart-catalog>(.*?)<\/script>/s)[1]);
  return catalog.find((p) => p.name === name).id;
}

function field(page, name) {
  return page.locator(`#order-form [name="${name}"]`).first();
}

test('opens, saves, reopens and refuses an order as the counter does', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  await seed(page);
  const url = shared.server.url;
  await page.goto(`${url}/os/nova`);  // shows the seeding's notices, so that the form starts clean

  await page.goto(`${url}/os/nova`);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'client_name');
  assert.match(await page.textContent('h1'), /Nova OS\s+#000125/);

  // The live totals round as the server does: the double's exact value, an exact half to even.
  assert.deepEqual(await page.evaluate(() => [0.125, 0.375, 2.675, 1.005, 66.665, -0.125, 1e-9].map(zvInputs.roundCents)),
    [0.12, 0.38, 2.67, 1, 66.67, -0.12, 0]);
  assert.deepEqual(await page.evaluate(() => ['1.234,56', '1.234', 'R$ 10', 'abc', '-10', ' 3,5 '].map(zvInputs.parseDecimal)),
    [1234.56, 1.234, 10, 0, -10, 3.5]);

  // Two letters, arrow down, Enter: the client's four fields and id are filled in.
  const name = page.locator('#client_name');
  await name.pressSequentially('jo', { delay: 40 });
  await page.locator('.client-search-option', { hasText: 'Joana Tavares' }).waitFor();
  await name.press('ArrowDown');
  await name.press('Enter');
  assert.equal(await name.inputValue(), 'Joana Tavares');
  assert.equal(await page.locator('#phone').inputValue(), '(11) 97654-3210');
  assert.notEqual(await page.locator('#existing_client_id').inputValue(), '0');
  assert.ok(await page.locator('[data-chosen-client]').isVisible());

  await page.locator('#brand').fill('Zeltofone');
  await page.locator('#model').fill('Z10');
  await page.locator('#imei').fill('356789012345678');
  await page.locator('#color').fill('Azul');
  await page.locator('#device_password').fill('2580');
  await page.getByRole('button', { name: 'Marcar tudo OK' }).click();
  assert.equal(await page.locator('input[name^=check_][value="OK"]:checked').count(), 14);
  await page.locator('input[name=check_tela][value="Com defeito"]').check();
  await page.locator('.chip', { hasText: 'Carregador' }).click();
  await page.locator('[data-accessory-input]').fill('Película');
  await page.locator('[data-accessory-input]').press('Enter');
  assert.equal(await page.locator('[data-free-chip]', { hasText: 'Película' }).count(), 1);
  await page.locator('#reported_issue').fill('Tela trincada e bateria viciada');

  // The part by keyboard: type, Enter adds it, the quantity field takes the focus.
  const search = page.locator('#cart_search');
  await search.fill('bat');
  await search.press('Enter');
  const line = page.locator('[data-cart-line]');
  assert.equal(await line.count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-cart-quantity')), true);
  await page.keyboard.type('2');
  await page.keyboard.press('Tab');
  assert.equal(await line.locator('[data-cart-quantity]').inputValue(), '2');

  await page.locator('#quote_value').fill('100');
  await page.locator('#order_discount_percent').fill('10');
  // 100 + 2 × 89,90 = 279,80; 10 % = 27,98; total 251,82.
  assert.equal(await page.textContent('[data-total=subtotal]'), 'R$ 279,80');
  assert.equal(await page.textContent('[data-total=total]'), 'R$ 251,82');
  await page.locator('#payment_method').selectOption('Dinheiro');
  await page.locator('#amount_paid').fill('251,82');
  assert.deepEqual(JSON.parse(await field(page, 'order_items_json').inputValue()),
    [{ id: await productId(page, 'Bateria Z10'), quantity: 2, price: 89.9 }]);
  await screenshot(page, 'orders-form-1050');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: `${SCREENSHOT_DIR}/orders-form-1050-first-view.png` });
  assert.deepEqual(page.errors, []);

  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Salvar e imprimir' }).click()]);
  const saved = new URL(page.url());
  assert.match(saved.pathname, /^\/os\/\d+$/);
  assert.equal(saved.searchParams.get('print'), '1');
  assert.equal(saved.searchParams.get('notify_ready'), '0');
  const orderId = saved.pathname.split('/')[2];

  // Reopen: everything is there; mark it ready. (The detail page belongs to another part of the
  // program and may not exist yet: its answer is not this form's error.)
  await page.waitForLoadState('networkidle');
  page.errors.length = 0;
  await page.goto(`${url}/os/${orderId}/editar`);
  assert.match(await page.textContent('h1'), /Editar OS #000125/);
  assert.equal(await page.locator('#client_name').inputValue(), 'Joana Tavares');
  assert.equal(await page.locator('#model').inputValue(), 'Z10');
  assert.ok(await page.locator('input[name=check_tela][value="Com defeito"]').isChecked());
  assert.ok(await page.locator('input[name=check_bateria][value="OK"]').isChecked());
  assert.equal(await page.locator('[data-free-chip]', { hasText: 'Película' }).count(), 1);
  assert.equal(await page.locator('[data-cart-line] [data-cart-quantity]').inputValue(), '2');
  assert.equal(await page.textContent('[data-total=total]'), 'R$ 251,82');
  assert.equal(await page.locator('#amount_paid').inputValue(), '251,82');
  assert.equal(await page.locator('#payment_method').inputValue(), 'Dinheiro');
  await page.locator('#status').selectOption('Pronto p/ Retirada');
  assert.deepEqual(page.errors, []);
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Salvar', exact: true }).click()]);
  const ready = new URL(page.url());
  assert.equal(ready.pathname, `/os/${orderId}`);
  assert.equal(ready.searchParams.get('notify_ready'), '1');
  assert.equal(ready.searchParams.get('print'), '0');

  // A save refused for stock: another counter takes the last screen first.
  const wide = await newPage(shared.browser, { width: 1920, height: 1080 });
  await login(wide, url);
  await wide.goto(`${url}/os/nova`);
  await wide.locator('#client_name').fill('Carlos Nogueira');
  await wide.locator('#phone').fill('(21) 99876-5432');
  await wide.locator('#model').fill('Z20');
  await wide.locator('input[name=checklist_mode][value=not_performed]').check();
  await wide.locator('#checklist_reason').selectOption('Aparelho não liga');
  await wide.locator('#checklist_reason_details').fill('Caiu na piscina');
  await wide.locator('#reported_issue').fill('Não liga');
  await wide.locator('#cart_search').fill('tela z10');
  await wide.locator('#cart_search').press('Enter');
  await wide.locator('#quote_value').fill('80');
  await wide.locator('#amount_paid').fill('50');
  await screenshot(wide, 'orders-form-1920');
  const taken = await wide.request.post(`${url}/os/nova`, {
    form: { client_name: 'Outro balcão', order_items_json: JSON.stringify([{ id: await productId(wide, 'Tela Z10'), quantity: 1, price: 250 }]) },
    maxRedirects: 0,
  });
  assert.equal(taken.status(), 302);
  await Promise.all([wide.waitForNavigation(), wide.getByRole('button', { name: 'Salvar', exact: true }).click()]);
  assert.equal(new URL(wide.url()).pathname, '/os/nova');
  assert.match(await wide.textContent('.notices'), /Não foi possível salvar a OS: Estoque insuficiente para Tela Z10\./);
  assert.equal(await wide.locator('#client_name').inputValue(), 'Carlos Nogueira');
  assert.equal(await wide.locator('#phone').inputValue(), '(21) 99876-5432');
  assert.equal(await wide.locator('#model').inputValue(), 'Z20');
  assert.ok(await wide.locator('input[name=checklist_mode][value=not_performed]').isChecked());
  assert.equal(await wide.locator('#checklist_reason').inputValue(), 'Aparelho não liga');
  assert.equal(await wide.locator('#checklist_reason_details').inputValue(), 'Caiu na piscina');
  assert.equal(await wide.locator('#reported_issue').inputValue(), 'Não liga');
  assert.equal(await wide.locator('#quote_value').inputValue(), '80,00');  // formatted before sending
  assert.equal(await wide.locator('#amount_paid').inputValue(), '50,00');
  assert.equal(await wide.locator('[data-cart-line]', { hasText: 'Tela Z10' }).count(), 1);
  assert.match(await wide.textContent('h1'), /#000127/);
  await screenshot(wide, 'orders-form-refused-1920');
  // The refused form was answered 400, which the browser notes in its console.
  assert.deepEqual(wide.errors.filter((e) => !/status of 400/.test(e)), []);
});
