// Clients as the counter uses them: register, find by two letters and by phone digits, edit, open
// the client's page. Screenshots of the list and the client page at both window sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot } from './support.mjs';

const shared = useServerAndBrowser();

async function register(page, fields) {
  await page.goto(`${shared.server.url}/clientes`);
  await Promise.all([page.waitForNavigation(), page.click('a:has-text("Novo cliente")')]);
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'name');
  for (const [name, value] of Object.entries(fields)) {
    await page.fill(`#novo-cliente [name=${name}]`, value);
  }
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Cadastrar cliente")')]);
}

test('registers, finds, edits and opens a client', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);

  await register(page, {
    name: 'Joana Tavares', phone: '(11) 97654-3210', cpf: '529.982.247-25',
    email: 'joana@exemplo.com.br', address: 'Rua das Flores, 120', notes: 'Prefere contato à tarde',
  });
  assert.match(new URL(page.url()).pathname, /^\/clientes\/\d+$/);
  const joanaPath = new URL(page.url()).pathname;
  assert.match(await page.textContent('.notice-success'), /Cliente cadastrado com sucesso/);
  assert.equal((await page.textContent('h1')).trim(), 'Joana Tavares');

  await register(page, { name: 'Bruno Lima', phone: '21 3333-4444' });
  await register(page, { name: 'Álvaro Dias', phone: '(31) 98888-7777', email: 'alvaro@exemplo.com.br' });

  // The same document under another name opens the existing client instead of a second one.
  await register(page, { name: 'J. Tavares', cpf: '52998224725' });
  assert.equal(new URL(page.url()).pathname, joanaPath);
  assert.match(await page.textContent('.notice-info'), /já está cadastrado/);

  // Two letters in the search field suggest the client; the keyboard picks it.
  await page.goto(`${shared.server.url}/clientes`);
  const search = page.locator('input[data-client-search]');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'q');
  await search.pressSequentially('jo', { delay: 40 });
  const option = page.locator('.client-search-option', { hasText: 'Joana Tavares' });
  await option.waitFor();
  assert.equal(await page.locator('.client-search-option').count(), 1);
  assert.equal(await search.getAttribute('aria-expanded'), 'true');
  await screenshot(page, 'clients-search-1050');
  await search.press('ArrowDown');
  await Promise.all([page.waitForNavigation(), search.press('Enter')]);
  assert.equal(new URL(page.url()).pathname, joanaPath);

  // Phone digits typed without punctuation filter the list.
  await page.goto(`${shared.server.url}/clientes`);
  await search.fill('976543');
  await Promise.all([page.waitForNavigation(), search.press('Enter')]);
  assert.equal(new URL(page.url()).searchParams.get('q'), '976543');
  const rows = page.locator('table.clients-table tbody tr');
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().textContent(), /Joana Tavares/);

  // Edit from the list.
  await Promise.all([page.waitForNavigation(), rows.first().locator('a:has-text("Editar")').click()]);
  assert.equal(await page.inputValue('input[name=name]'), 'Joana Tavares');
  await page.fill('input[name=phone]', '(11) 91234-0000');
  await page.fill('input[name=address]', 'Av. Brasil, 500');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Salvar alterações")')]);
  // Back to the list as it was searched (the new phone no longer matches it, so the row is gone).
  assert.equal(new URL(page.url()).pathname, '/clientes');
  assert.equal(new URL(page.url()).searchParams.get('q'), '976543');
  assert.match(await page.textContent('.notice-success'), /atualizadas com sucesso/);
  await page.goto(`${shared.server.url}${joanaPath}`);
  const data = await page.textContent('.client-data');
  assert.match(data, /\(11\) 91234-0000/);
  assert.match(data, /Av\. Brasil, 500/);
  const whatsapp = await page.getAttribute('a.btn-whatsapp', 'href');
  assert.match(whatsapp, /^https:\/\/wa\.me\/5511912340000\?text=Ol%C3%A1%2C%20Joana%20Tavares%21/);
  // The button appears once the order form exists, and then opens it for this client.
  const newOrder = page.locator('a:has-text("Nova OS para este cliente")');
  if (await newOrder.count()) assert.match(await newOrder.getAttribute('href'), /\/os\/nova\?cliente=\d+$/);
  await screenshot(page, 'client-detail-1050');

  // Accented capitals sort after z, as plain character order.
  await page.goto(`${shared.server.url}/clientes`);
  const names = await page.locator('table.clients-table td:first-child > a').allTextContents();
  assert.deepEqual(names, ['Bruno Lima', 'Joana Tavares', 'Álvaro Dias']);
  await screenshot(page, 'clients-list-1050');
  assert.deepEqual(page.errors, []);

  const wide = await newPage(shared.browser, { width: 1920, height: 1080 });
  await login(wide, shared.server.url);
  await wide.goto(`${shared.server.url}/clientes`);
  await screenshot(wide, 'clients-list-1920');
  await wide.goto(`${shared.server.url}${joanaPath}`);
  await screenshot(wide, 'client-detail-1920');
  await wide.goto(`${shared.server.url}/aparelhos`);
  await screenshot(wide, 'devices-1920');
  assert.deepEqual(wide.errors, []);
});
