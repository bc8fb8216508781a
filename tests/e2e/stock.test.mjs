import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot, rowAction, SCREENSHOT_DIR } from './support.mjs';

const shared = useServerAndBrowser();

async function notice(page) {
  return (await page.textContent('.notices')).trim();
}

function row(page, name) {
  return page.locator('.stock-table tbody tr', { has: page.locator(`strong:text-is("${name}")`) });
}

async function submitAndWait(page, locator) {
  await Promise.all([page.waitForNavigation(), locator.click()]);
}

async function move(page, name, type, quantity, reason) {
  await (await rowAction(row(page, name), 'button', 'Movimentar')).click();
  const dialog = page.locator('dialog#movimentar');
  assert.ok(await dialog.isVisible());
  assert.equal(await dialog.locator('[data-movement-name]').textContent(), name);
  await dialog.locator('select[name=movement_type]').selectOption(type);
  await dialog.locator('input[name=quantity]').fill(String(quantity));
  await dialog.locator('input[name=reason]').fill(reason);
  if (type === 'entrada') await page.screenshot({ path: `${SCREENSHOT_DIR}/stock-movement-1050.png` });
  await submitAndWait(page, dialog.getByRole('button', { name: 'Confirmar' }));
}

test('registers a part and a phone, moves stock, edits and removes', async () => {
  const page = await newPage(shared.browser);
  page.on('dialog', (d) => d.accept());
  await login(page, shared.server.url);

  // A part through the registration dialog.
  await page.goto(`${shared.server.url}/estoque`);
  await page.getByRole('button', { name: 'Novo produto' }).click();
  const form = page.locator('dialog#novo-produto');
  assert.ok(await form.isVisible());
  await form.locator('input[name=name]').fill('Tela Galaxy A10');
  await form.locator('input[name=sku]').fill('TL-A10');
  await form.locator('input[name=category]').fill('Telas');
  await form.locator('input[name=brand]').fill('Samsung');
  await form.locator('input[name=location]').fill('Gaveta 3');
  await form.locator('input[name=quantity]').fill('3');
  await form.locator('input[name=minimum_quantity]').fill('2');
  await form.locator('input[name=cost_price]').fill('85,50');
  await form.locator('input[name=sale_price]').fill('180,00');
  await page.screenshot({ path: `${SCREENSHOT_DIR}/stock-new-product-1050.png` });
  await submitAndWait(page, form.getByRole('button', { name: 'Cadastrar produto' }));
  assert.match(await notice(page), /Produto adicionado ao estoque com sucesso/);
  assert.equal(await row(page, 'Tela Galaxy A10').locator('td.num strong').textContent(), '3');

  // Stock in and out through the movement dialog.
  await move(page, 'Tela Galaxy A10', 'entrada', 5, 'Compra do fornecedor');
  assert.match(await notice(page), /Tela Galaxy A10 agora possui 8 unidade\(s\)/);
  await move(page, 'Tela Galaxy A10', 'saida', 7, 'Troca em garantia');
  assert.match(await notice(page), /agora possui 1 unidade\(s\)/);
  assert.match(await row(page, 'Tela Galaxy A10').getAttribute('class'), /row-warning/);
  await move(page, 'Tela Galaxy A10', 'saida', 4, 'Erro');
  assert.match(await notice(page), /A saída é maior que o estoque disponível/);
  const history = page.locator('section.card', { hasText: 'Movimentações recentes' });
  assert.ok(await history.getByText('Compra do fornecedor').isVisible());
  assert.ok(await history.getByText('Troca em garantia').isVisible());

  // A phone for sale.
  await page.click('a.nav-link[href="/celulares"]');
  await page.fill('input[name=brand]', 'Motorola');
  await page.fill('input[name=model]', 'Moto G84');
  await page.fill('input[name=storage]', '256 GB');
  await page.fill('input[name=imei]', '356789012345678');
  await page.fill('input[name=sale_price]', '1.499,00');
  await submitAndWait(page, page.getByRole('button', { name: 'Cadastrar celular' }));
  assert.match(await notice(page), /Celular cadastrado e disponibilizado para venda/);
  assert.ok(await page.getByText('Motorola Moto G84 256 GB').isVisible());
  // The same IMEI again is refused.
  await page.fill('input[name=brand]', 'Outro');
  await page.fill('input[name=imei]', '356789012345678');
  await submitAndWait(page, page.getByRole('button', { name: 'Cadastrar celular' }));
  assert.match(await notice(page), /Este IMEI já está cadastrado no sistema/);
  await screenshot(page, 'cellphones-1050');
  await page.setViewportSize({ width: 1920, height: 1080 });
  await screenshot(page, 'cellphones-1920');
  await page.setViewportSize({ width: 1050, height: 680 });

  // Edit the phone from its list and come back to it.
  await submitAndWait(page, await rowAction(page.locator('tr', { hasText: 'Moto G84' }), 'link', 'Editar'));
  assert.equal(await page.inputValue('input[name=return_to]'), 'cellphones');
  assert.ok(await page.isVisible('a.nav-link.active[href="/celulares"]'));
  await screenshot(page, 'edit-phone-1050');
  await page.fill('input[name=color]', 'Grafite');
  await submitAndWait(page, page.getByRole('button', { name: 'Salvar alterações' }));
  assert.equal(new URL(page.url()).pathname, '/celulares');
  assert.match(await notice(page), /Produto atualizado com sucesso/);
  assert.ok(await page.getByText('Grafite').isVisible());

  // Edit the part: a new quantity becomes an adjustment.
  await page.goto(`${shared.server.url}/estoque`);
  await submitAndWait(page, await rowAction(row(page, 'Tela Galaxy A10'), 'link', 'Editar'));
  await page.fill('input[name=name]', 'Tela Galaxy A10s');
  await page.fill('input[name=quantity]', '6');
  await submitAndWait(page, page.getByRole('button', { name: 'Salvar alterações' }));
  assert.match(await notice(page), /Produto atualizado com sucesso/);
  assert.equal(await row(page, 'Tela Galaxy A10s').locator('td.num strong').textContent(), '6');
  assert.ok(await history.getByText('Quantidade alterada na edição do produto').isVisible());
  await screenshot(page, 'stock-1050');
  await page.setViewportSize({ width: 1920, height: 1080 });
  await screenshot(page, 'stock-1920');

  // Remove it: gone from the list, still in the history.
  await submitAndWait(page, await rowAction(row(page, 'Tela Galaxy A10s'), 'button', 'Excluir'));
  assert.match(await notice(page), /Tela Galaxy A10s foi excluído do catálogo/);
  assert.equal(await row(page, 'Tela Galaxy A10s').count(), 0);
  assert.ok(await history.getByText('Tela Galaxy A10s').first().isVisible());

  // Filters: only the phone is left in stock.
  await page.selectOption('select[name=situation]', 'disponivel');
  await submitAndWait(page, page.getByRole('button', { name: 'Filtrar' }));
  assert.equal(await page.locator('.stock-table tbody tr').count(), 1);
  assert.ok(await row(page, 'Motorola Moto G84 256 GB').isVisible());

  // Remove the phone from its filtered list: one removal form serves every row, and the list comes
  // back with its filter.
  await page.goto(`${shared.server.url}/celulares?q=Moto`);
  await submitAndWait(page, await rowAction(page.locator('tr', { hasText: 'Moto G84' }), 'button', 'Excluir'));
  assert.match(await notice(page), /Motorola Moto G84 256 GB foi excluído do catálogo/);
  assert.equal(new URL(page.url()).pathname, '/celulares');
  assert.equal(new URL(page.url()).searchParams.get('q'), 'Moto');
  assert.equal(await page.locator('tr', { hasText: 'Moto G84' }).count(), 0);
  // The refused phone form was answered 400, which the browser notes in its console.
  assert.deepEqual(page.errors.filter((e) => !/status of 400/.test(e)), []);
});
