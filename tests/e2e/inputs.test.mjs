import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot } from './support.mjs';

const shared = useServerAndBrowser();

// The message the shared inputs show beside a field.
async function fieldMessage(dialog, name) {
  return (await dialog.locator(`label:has(input[name=${name}]) .field-message`).textContent()).trim();
}

test('money, quantity, IMEI and required fields are checked in Portuguese before sending', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  await page.goto(`${shared.server.url}/estoque`);
  await page.getByRole('button', { name: 'Novo produto' }).click();
  const dialog = page.locator('dialog#novo-produto');

  // Nothing typed: the name is required, and the form stays on the page.
  await dialog.getByRole('button', { name: 'Cadastrar produto' }).click();
  assert.equal(await fieldMessage(dialog, 'name'), 'Preencha este campo.');

  const cases = [
    // field, typed, message shown, value after leaving the field
    ['sale_price', 'dez reais', 'Valor inválido. Use o formato 1.234,56.', 'dez reais'],
    ['sale_price', '1.234', 'Valor inválido. Use o formato 1.234,56.', '1.234'],
    ['sale_price', '1234,5', '', '1.234,50'],
    ['sale_price', '1.234,56', '', '1.234,56'],
    ['cost_price', '12.5', '', '12,50'],
    ['cost_price', '-3', 'O valor não pode ser negativo.', '-3'],
    ['quantity', '2,5', 'Use um número inteiro, sem vírgula ou ponto.', '2,5'],
    ['quantity', 'dois', 'Use apenas números inteiros.', 'dois'],
    ['quantity', '7', '', '7'],
    ['imei', '12345', 'O IMEI tem 15 dígitos (5 digitados).', '12345'],
    ['imei', '35-209900-176148-1', '', '352099001761481'],
    ['imei', '352099001761482', 'Confira o IMEI: o dígito verificador não confere.', '352099001761482'],
  ];
  for (const [name, typed, message, after] of cases) {
    const input = dialog.locator(`input[name=${name}]`);
    await input.fill(typed);
    await input.press('Tab');
    assert.equal(await fieldMessage(dialog, name), message, `${name} = ${typed}`);
    assert.equal(await input.inputValue(), after, `${name} = ${typed}`);
  }

  // A refused field keeps the form on the page and takes the focus.
  await dialog.locator('input[name=name]').fill('Tela teste');
  await dialog.locator('input[name=quantity]').fill('2,5');
  await dialog.locator('input[name=imei]').fill('');
  await dialog.getByRole('button', { name: 'Cadastrar produto' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'quantity');
  assert.ok(await dialog.isVisible());
  await screenshot(page, 'inputs-refused-1050');

  // Corrected, it is sent and stored as typed.
  await dialog.locator('input[name=quantity]').fill('3');
  await dialog.locator('input[name=cost_price]').fill('10');
  await Promise.all([page.waitForNavigation(), dialog.getByRole('button', { name: 'Cadastrar produto' }).click()]);
  const row = page.locator('.stock-table tbody tr', { has: page.locator('strong:text-is("Tela teste")') });
  assert.equal((await row.locator('.item-quantity').textContent()).trim(), '3');
  assert.match(await row.textContent(), /R\$ 1\.234,56/);
  assert.deepEqual(page.errors, []);
});

test('phones and CPF are formatted as typed, with check digits warned about', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  await page.goto(`${shared.server.url}/clientes?novo=1`);
  const form = page.locator('#novo-cliente form');
  const phone = form.locator('input[name=phone]');
  await phone.pressSequentially('19987654321');
  assert.equal(await phone.inputValue(), '(19) 98765-4321');
  const cases = [
    ['52998224725', '529.982.247-25', ''],
    ['52998224724', '529.982.247-24', 'Confira o CPF: os dígitos verificadores não conferem.'],
    ['11222333000181', '11.222.333/0001-81', ''],
    ['123', '123', 'O CPF tem 11 dígitos e o CNPJ, 14.'],
  ];
  const cpf = form.locator('input[name=cpf]');
  for (const [typed, shown, message] of cases) {
    await cpf.fill(typed);
    await cpf.press('Tab');
    assert.equal(await cpf.inputValue(), shown, typed);
    assert.equal(await fieldMessage(form, 'cpf'), message, typed);
  }
  assert.deepEqual(page.errors, []);
});
