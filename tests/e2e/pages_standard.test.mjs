// What every page owes the counter staff beyond its own task: a refused form keeps what was typed
// with the notice beside its field, a save from a filtered list comes back to the same list with
// the row in view, dialogs fit the small window, row actions fold into one menu, and the quick-find.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { useServerAndBrowser, newPage, login, screenshot, rowAction, SCREENSHOT_DIR } from './support.mjs';

const shared = useServerAndBrowser();

const IMEI = '356789012345678';

// Writes rows straight into the shop's database, as years of use would have left them.
function sql(script) {
  execFileSync('sqlite3', [join(shared.server.dataDir, 'zelto_smart.db')], { input: script });
}

async function submit(page, locator) {
  const [response] = await Promise.all([page.waitForNavigation(), locator.click()]);
  return response;
}

// Posts a form from inside the signed-in page, as the page itself would (same origin).
async function postForm(page, path, fields) {
  const status = await page.evaluate(async ([p, f]) => {
    const res = await fetch(p, { method: 'POST', body: new URLSearchParams(f), redirect: 'manual' });
    return res.status || 302;
  }, [path, fields]);
  assert.ok([0, 302].includes(status) || status < 400, `${path} answered ${status}`);
}

async function fieldMessage(page, name) {
  return page.locator(`label:has([name="${name}"]) .field-message`).textContent();
}

async function focusedName(page) {
  return page.evaluate(() => document.activeElement?.getAttribute('name'));
}

async function inView(page, locator) {
  const box = await locator.boundingBox();
  const viewport = page.viewportSize();
  return box !== null && box.y >= 0 && box.y + box.height <= viewport.height;
}

test('a refused form comes back as typed, the notice beside its field', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  const { url } = shared.server;

  // The phone form: a repeated IMEI keeps every other field as typed.
  await page.goto(`${url}/celulares`);
  await page.fill('input[name=brand]', 'Motorola');
  await page.fill('input[name=model]', 'Moto G84');
  await page.fill('input[name=imei]', IMEI);
  await page.fill('input[name=sale_price]', '1.499,00');
  await submit(page, page.getByRole('button', { name: 'Cadastrar celular' }));
  await page.fill('input[name=brand]', 'Samsung');
  await page.fill('input[name=model]', 'Galaxy A15');
  await page.fill('input[name=color]', 'Azul');
  await page.fill('input[name=imei]', IMEI);
  await page.fill('input[name=sale_price]', '1.299,90');
  const refused = await submit(page, page.getByRole('button', { name: 'Cadastrar celular' }));
  assert.equal(refused.status(), 400);
  assert.equal(await page.inputValue('input[name=brand]'), 'Samsung');
  assert.equal(await page.inputValue('input[name=model]'), 'Galaxy A15');
  assert.equal(await page.inputValue('input[name=color]'), 'Azul');
  assert.equal(await page.inputValue('input[name=sale_price]'), '1.299,90');
  assert.match(await fieldMessage(page, 'imei'), /Este IMEI já está cadastrado/);
  assert.equal(await focusedName(page), 'imei');
  await screenshot(page, 'refused-phone-1050');

  // The new-product dialog opens again with what was typed.
  await page.goto(`${url}/estoque`);
  await page.getByRole('button', { name: 'Novo produto' }).click();
  const dialog = page.locator('dialog#novo-produto');
  await dialog.locator('input[name=name]').fill('Tela cópia');
  await dialog.locator('input[name=imei]').fill(IMEI);
  await dialog.locator('input[name=quantity]').fill('4');
  await dialog.locator('input[name=sale_price]').fill('250,00');
  const again = await submit(page, dialog.getByRole('button', { name: 'Cadastrar produto' }));
  assert.equal(again.status(), 400);
  assert.ok(await dialog.isVisible());
  assert.equal(await dialog.locator('input[name=name]').inputValue(), 'Tela cópia');
  assert.equal(await dialog.locator('input[name=quantity]').inputValue(), '4');
  assert.equal(await dialog.locator('input[name=sale_price]').inputValue(), '250,00');
  assert.match(await dialog.locator('label:has([name=imei]) .field-message').textContent(), /IMEI já existe/);
  assert.equal(await focusedName(page), 'imei');
  await screenshot(page, 'refused-product-dialog-1050');

  // The edit page of another product.
  await postForm(page, '/estoque', { name: 'Tela A10', quantity: '2' });
  await page.goto(`${url}/estoque`);
  await submit(page, await rowAction(page.locator('.stock-table tbody tr', { hasText: 'Tela A10' }), 'link', 'Editar'));
  await page.fill('input[name=name]', 'Tela A10 original');
  await page.fill('input[name=imei]', IMEI);
  const edit = await submit(page, page.getByRole('button', { name: 'Salvar alterações' }));
  assert.equal(edit.status(), 400);
  assert.equal(await page.inputValue('input[name=name]'), 'Tela A10 original');
  assert.match(await fieldMessage(page, 'imei'), /IMEI já pertence a outro produto/);

  // Settings: a refused logo keeps every field edited with it and says to choose the file again.
  await page.goto(`${url}/configuracoes`);
  await page.fill('input[name=company_name]', 'Conserta Já Celulares');
  await page.fill('input[name=company_address]', 'Rua Nova, 10');
  await page.setInputFiles('input[name=company_logo]', { name: 'logo.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
  const settings = await submit(page, page.locator('.form-actions button[type=submit]'));
  assert.equal(settings.status(), 400);
  assert.equal(await page.inputValue('input[name=company_name]'), 'Conserta Já Celulares');
  assert.equal(await page.inputValue('input[name=company_address]'), 'Rua Nova, 10');
  const logoMessage = await page.textContent('[data-message-for=company_logo]');
  assert.match(logoMessage, /O logotipo deve estar em PNG, JPG, JPEG ou WEBP/);
  assert.match(logoMessage, /Escolha o arquivo novamente/);
  assert.equal(await focusedName(page), 'company_logo');
  // Nothing was saved.
  await page.goto(`${url}/configuracoes`);
  assert.notEqual(await page.inputValue('input[name=company_name]'), 'Conserta Já Celulares');
  assert.deepEqual(page.errors.filter((e) => !/status of 400/.test(e)), []);
});

test('a save from a filtered list comes back to the same list with the row in view', async () => {
  const page = await newPage(shared.browser);
  page.on('dialog', (d) => d.accept());
  await login(page, shared.server.url);
  const { url } = shared.server;
  for (let i = 1; i <= 30; i += 1) {
    await postForm(page, '/estoque', { name: `Bateria ${String(i).padStart(2, '0')}`, category: 'Baterias', quantity: '5' });
  }
  await postForm(page, '/estoque', { name: 'Capa avulsa', category: 'Capas', quantity: '1' });

  // A movement on a row far down the filtered list.
  await page.goto(`${url}/estoque?q=bateria&category=Baterias`);
  const row = page.locator('.stock-table tbody tr', { hasText: 'Bateria 27' });
  await (await rowAction(row, 'button', 'Movimentar')).click();
  await page.fill('dialog#movimentar input[name=quantity]', '2');
  await submit(page, page.locator('dialog#movimentar').getByRole('button', { name: 'Confirmar' }));
  let here = new URL(page.url());
  assert.equal(here.pathname, '/estoque');
  assert.equal(here.searchParams.get('q'), 'bateria');
  assert.equal(here.searchParams.get('category'), 'Baterias');
  assert.equal(here.searchParams.get('saved'), null);  // the mark is for this arrival only
  assert.equal(await page.inputValue('input[name=q]'), 'bateria');
  assert.equal(await page.locator('.stock-table tbody tr').count(), 30);
  assert.match(await row.getAttribute('class'), /row-saved/);
  assert.ok(await inView(page, row), 'the saved row is scrolled into view');
  assert.equal(await row.locator('.item-quantity').textContent(), '7');
  await screenshot(page, 'stock-saved-row-1050');

  // An edit opened from the filtered list goes back to it.
  const other = page.locator('.stock-table tbody tr', { hasText: 'Bateria 29' });
  await submit(page, await rowAction(other, 'link', 'Editar'));
  await page.fill('input[name=sale_price]', '89,90');
  await submit(page, page.getByRole('button', { name: 'Salvar alterações' }));
  here = new URL(page.url());
  assert.equal(here.searchParams.get('q'), 'bateria');
  assert.equal(here.searchParams.get('category'), 'Baterias');
  assert.match(await other.getAttribute('class'), /row-saved/);
  assert.ok(await inView(page, other));
  assert.match(await other.textContent(), /R\$\s89,90/);

  // A client edited from a searched list.
  await postForm(page, '/clientes', { name: 'Marta Souza', phone: '(11) 97777-1111' });
  await postForm(page, '/clientes', { name: 'Mário Souza', phone: '(11) 97777-2222' });
  await postForm(page, '/clientes', { name: 'Paula Reis', phone: '(11) 97777-3333' });
  await page.goto(`${url}/clientes?q=souza`);
  const client = page.locator('table.clients-table tbody tr', { hasText: 'Marta Souza' });
  await submit(page, client.getByRole('link', { name: 'Editar' }));
  await page.fill('input[name=address]', 'Rua das Palmeiras, 5');
  await submit(page, page.getByRole('button', { name: 'Salvar alterações' }));
  here = new URL(page.url());
  assert.equal(here.pathname, '/clientes');
  assert.equal(here.searchParams.get('q'), 'souza');
  assert.equal(await page.locator('table.clients-table tbody tr').count(), 2);
  assert.match(await client.getAttribute('class'), /row-saved/);
  assert.match(await page.textContent('.notice-success'), /atualizadas com sucesso/);
  assert.deepEqual(page.errors, []);
});

test('the small window: the users dialog fits, row actions fold into one menu, a long shop name', async () => {
  const page = await newPage(shared.browser);
  page.on('dialog', (d) => d.accept());
  await login(page, shared.server.url);
  const { url } = shared.server;

  // "Nova senha" from the row menu: the dialog, its field and its button inside the window.
  await page.goto(`${url}/usuarios`);
  const owner = page.locator('table.users-table tbody tr').first();
  const toggle = owner.getByRole('button', { name: 'Ações' });
  assert.ok(await toggle.isVisible());
  assert.ok(!(await owner.getByRole('link', { name: 'Editar' }).isVisible()));
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await owner.getByRole('button', { name: 'Nova senha' }).click();
  const dialog = page.locator('dialog[open]');
  const viewport = page.viewportSize();
  for (const part of [dialog, dialog.locator('input[name=new_password]'), dialog.getByRole('button', { name: 'Redefinir senha' })]) {
    const box = await part.boundingBox();
    assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height,
      `inside the window: ${JSON.stringify(box)}`);
  }
  const dialogBox = await dialog.boundingBox();
  const buttonBox = await dialog.getByRole('button', { name: 'Redefinir senha' }).boundingBox();
  assert.ok(buttonBox.x + buttonBox.width <= dialogBox.x + dialogBox.width, 'the button is not cut off by the dialog');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'new_password');
  await screenshot(page, 'users-new-password-1050');
  await dialog.locator('input[name=new_password]').fill('senha-e2e-123');
  await submit(page, dialog.getByRole('button', { name: 'Redefinir senha' }));
  assert.match(await page.textContent('.notices'), /senha/i);

  // Stock rows stay one line high with the menu; the keyboard opens and walks it.
  await page.goto(`${url}/estoque?q=bateria`);
  const row = page.locator('.stock-table tbody tr').first();
  assert.ok((await row.boundingBox()).height < 70, 'one line per product');
  const rowToggle = row.getByRole('button', { name: 'Ações' });
  await rowToggle.focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Movimentar');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Editar');
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'stock-row-menu-1050.png') });
  await page.keyboard.press('Escape');
  assert.equal(await rowToggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Ações');

  // Wide windows show the actions inline.
  await page.setViewportSize({ width: 1920, height: 1080 });
  assert.ok(!(await rowToggle.isVisible()));
  assert.ok(await row.getByRole('link', { name: 'Editar' }).isVisible());
  await page.setViewportSize({ width: 1050, height: 680 });

  // A long shop name takes two lines at most beside a logo kept in its box; the whole name on hover.
  const longName = 'Assistência Técnica Especializada em Celulares, Tablets e Notebooks do Centro da Cidade';
  await page.goto(`${url}/configuracoes`);
  await page.fill('input[name=company_name]', longName);
  await submit(page, page.locator('.form-actions button[type=submit]'));
  const name = page.locator('.brand-name');
  assert.equal(await name.getAttribute('title'), longName);
  const lineHeight = await name.evaluate((e) => parseFloat(getComputedStyle(e).lineHeight));
  assert.ok((await name.boundingBox()).height <= lineHeight * 2 + 1, 'two lines at most');
  const logo = await page.locator('.brand-logo').boundingBox();
  assert.equal(Math.round(logo.width), 48);
  assert.equal(Math.round(logo.height), 48);
  await screenshot(page, 'long-shop-name-1050');
  assert.deepEqual(page.errors, []);
});

test('the quick-find opens with Ctrl+K or F2 and opens the chosen hit with the keyboard', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  const { url } = shared.server;
  await postForm(page, '/clientes', { name: 'Quitéria Bezerra', phone: '(19) 98765-0001' });

  await page.goto(`${url}/estoque`);
  await page.keyboard.press('Control+k');
  const dialog = page.locator('dialog#busca-rapida');
  assert.ok(await dialog.isVisible());
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'combobox');
  await page.keyboard.type('bateria 2');
  await page.waitForFunction(() => document.querySelectorAll('#busca-rapida-lista li').length > 0);
  const hits = await page.locator('#busca-rapida-lista li').allTextContents();
  assert.ok(hits.length <= 6, `bounded: ${hits.length}`);
  assert.ok(hits.every((h) => /Produto/.test(h) && /Bateria 2/.test(h)), hits.join(' | '));
  await screenshot(page, 'quick-find-1050');
  await page.keyboard.press('ArrowDown');
  const second = await page.locator('#busca-rapida-lista li[aria-selected=true] .quick-find-label').textContent();
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(new URL(page.url()).pathname, '/estoque');
  assert.match(await page.locator('tr.row-saved .item-name').textContent(), new RegExp(second));

  // F2 from any page; a client by a part of the phone; Esc closes.
  await page.keyboard.press('F2');
  await page.keyboard.type('98765-0001');
  await page.waitForSelector('#busca-rapida-lista li .quick-find-label');
  assert.match(await page.locator('#busca-rapida-lista li').first().textContent(), /Cliente\s*Quitéria Bezerra/);
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.match(new URL(page.url()).pathname, /^\/clientes\/\d+$/);
  // An order by its device's IMEI.
  sql(`INSERT INTO clients (name, phone, created_at) VALUES ('Rosa Amaral', '(11) 90000-1234', '2026-01-02T10:00:00');
INSERT INTO devices (client_id, brand, model, imei, created_at)
  VALUES ((SELECT MAX(id) FROM clients), 'Apple', 'iPhone 11', '359876543210987', '2026-01-02T10:00:00');
INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, updated_at)
  VALUES (4321, (SELECT MAX(id) FROM clients), (SELECT MAX(id) FROM devices), 'Em Reparo', 100, '2026-01-02T10:00:00', '2026-01-02T10:00:00');`);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('359876543210987');
  await page.waitForSelector('#busca-rapida-lista li .quick-find-label');
  assert.match(await page.locator('#busca-rapida-lista li').first().textContent(), /OS\s*#?004321 · Rosa Amaral/);
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.match(new URL(page.url()).pathname, /^\/os\/\d+$/);

  // A name typed without its accent; a sale by its number opens its receipt.
  await page.keyboard.press('F2');
  await page.keyboard.type('QUITERIA');
  await page.waitForSelector('#busca-rapida-lista li .quick-find-label');
  assert.match(await page.locator('#busca-rapida-lista li').first().textContent(), /Quitéria Bezerra/);
  await page.keyboard.press('Escape');
  sql(`INSERT INTO sales (sale_number, client_name, payment_method, total, status, created_at)
  VALUES (777001, 'Balcão', 'Pix', 35, 'Concluída', '2026-01-03T10:00:00');`);
  await page.keyboard.press('F2');
  await page.keyboard.type('#777001');
  await page.waitForFunction(() => /777001/.test(document.querySelector('#busca-rapida-lista').textContent));
  await screenshot(page, 'quick-find-sale-1050');
  assert.match(await page.locator('#busca-rapida-lista li').first().textContent(), /Venda\s*Venda #777001 · Balcão/);
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.match(new URL(page.url()).pathname, /^\/vendas\/\d+$/);

  await page.keyboard.press('F2');
  await page.keyboard.type('zzzz');
  await page.waitForFunction(() => /Nada encontrado/.test(document.querySelector('.quick-find-status').textContent));
  await page.keyboard.press('Escape');
  assert.ok(!(await dialog.isVisible()));
  assert.deepEqual(page.errors, []);
});

test('printed lists carry the shop letterhead and take the paper that fits them', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  const { url } = shared.server;
  await page.goto(`${url}/configuracoes`);
  await page.fill('input[name=company_name]', 'Conserta Já');
  await page.fill('input[name=company_phone]', '(19) 3333-4444');
  await page.fill('input[name=company_address]', 'Rua do Comércio, 100 - Campinas');
  await submit(page, page.locator('.form-actions button[type=submit]'));

  const sizeOf = (pdf) => {
    const box = /\/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\]/.exec(pdf.toString('latin1'));
    return [Math.round(box[1] * 25.4 / 72), Math.round(box[2] * 25.4 / 72)];
  };
  for (const [path, size] of [['/estoque', [297, 210]], ['/clientes', [210, 297]], ['/celulares', [210, 297]]]) {
    await page.goto(`${url}${path}`);
    await page.emulateMedia({ media: 'print' });
    const header = page.locator('.print-header');
    assert.ok(await header.isVisible(), path);
    const text = await header.textContent();
    assert.match(text, /Conserta Já/);
    assert.match(text, /\(19\) 3333-4444/);
    assert.match(text, /Rua do Comércio, 100/);
    assert.match(text, /Impresso em \d\d\/\d\d\/\d{4}/);
    // Navigation, filters and row actions stay off the paper; the table keeps its last column.
    assert.ok(!(await page.locator('.sidebar').isVisible()));
    assert.ok(!(await page.locator('form.filters').isVisible()));
    await page.emulateMedia({ media: null });
    assert.deepEqual(sizeOf(await page.pdf({ preferCSSPageSize: true })), size, path);
  }
});
