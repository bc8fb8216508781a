// Accounts and areas as the shop uses them: the owner creates an attendant, the attendant sees only
// their areas and changes their own password, the owner uploads the shop's logo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot, rowAction } from './support.mjs';

const shared = useServerAndBrowser();

async function logout(page) {
  await Promise.all([page.waitForNavigation(), page.click('a[href="/logout"]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
}

async function navLabels(page) {
  return (await page.locator('.sidebar nav .nav-link span:first-child').allTextContents()).map((t) => t.trim());
}

async function shoot(page, name) {
  for (const [width, height] of [[1050, 680], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1050, height: 680 });
}

test('owner creates an attendant who sees only their areas and changes their password', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  assert.equal(new URL(page.url()).pathname, '/dashboard');
  assert.match(await page.textContent('h1'), /Olá/);
  assert.equal(await page.locator('.brand-logo').evaluate((img) => img.naturalWidth > 0), true);
  await shoot(page, 'dashboard');

  await page.click('.sidebar a[href="/usuarios"]');
  await page.waitForURL('**/usuarios');
  const form = page.locator('form[data-role-form]');
  // The role picker fills the boxes from the role's defaults.
  await form.locator('select[name=role]').selectOption('Técnico');
  const checked = async () => form.locator('input[name=permissions]:checked').evaluateAll((boxes) => boxes.map((b) => b.value).sort());
  assert.deepEqual(await checked(), ['dashboard.view', 'devices.view', 'orders.edit', 'orders.view', 'warranty.view']);
  await form.locator('select[name=role]').selectOption('Atendente');
  assert.equal((await checked()).length, 11);

  await form.locator('input[name=display_name]').fill('Carla Atendente');
  await form.locator('input[name=username]').fill('Carla');
  await form.locator('input[name=password]').fill('carla-123');
  await Promise.all([page.waitForNavigation(), form.locator('button[type=submit]').click()]);
  assert.match(await page.textContent('.notice-success'), /Subusuário criado com sucesso/);
  const row = page.locator('tr', { hasText: 'Carla Atendente' });
  assert.match(await row.textContent(), /carla/);
  assert.match(await row.textContent(), /Atendente/);
  assert.match(await row.textContent(), /11 permissões/);
  assert.match(await page.textContent('.audit-table'), /Usuário carla criado com perfil Atendente/);
  await shoot(page, 'users');

  await Promise.all([page.waitForNavigation(), (await rowAction(row, 'link', 'Editar')).click()]);
  assert.match(new URL(page.url()).pathname, /^\/usuarios\/\d+\/editar$/);
  assert.equal(await page.inputValue('input[name=display_name]'), 'Carla Atendente');
  await screenshot(page, 'user-edit-1050');
  assert.deepEqual(page.errors, []);
  await logout(page);

  await login(page, shared.server.url, 'carla', 'carla-123');
  assert.equal(new URL(page.url()).pathname, '/dashboard');
  // Only the attendant's areas are listed (areas not built yet are left out for everybody).
  const attendantAreas = ['Painel', 'Ordens de serviço', 'Clientes', 'Aparelhos', 'Garantias', 'Mensagens'];
  const shown = await navLabels(page);
  assert.equal(shown[0], 'Painel');
  for (const label of shown) assert.ok(attendantAreas.includes(label), `${label} is not an attendant's area`);
  assert.equal(await page.locator('.nav-title', { hasText: 'Gestão' }).count(), 0);
  // The attendant sees no money figures on the start page.
  assert.equal(await page.locator('.stat-label', { hasText: 'Saldo em caixa' }).count(), 0);
  await screenshot(page, 'dashboard-attendant-1050');

  await page.goto(`${shared.server.url}/usuarios`);
  assert.equal(new URL(page.url()).pathname, '/dashboard');
  assert.match(await page.textContent('.notice-error'), /não possui permissão/);

  await page.click('a[href="/minha-senha"]');
  await page.waitForURL('**/minha-senha');
  await page.fill('input[name=current]', 'carla-123');
  await page.fill('input[name=new]', 'nova-carla-9');
  await page.fill('input[name=confirm]', 'nova-carla-9');
  await Promise.all([page.waitForNavigation(), page.click('form button[type=submit]')]);
  assert.match(await page.textContent('.notice-success'), /Senha alterada com sucesso/);
  await screenshot(page, 'password-1050');
  await logout(page);

  await login(page, shared.server.url, 'carla', 'carla-123');
  assert.match(await page.textContent('.notice-error'), /Usuário ou senha incorretos/);
  await login(page, shared.server.url, 'carla', 'nova-carla-9');
  assert.equal(new URL(page.url()).pathname, '/dashboard');
  // The old password was refused with 400, which the browser notes in its console.
  assert.deepEqual(page.errors.filter((e) => !/status of 400/.test(e)), []);
  await logout(page);
});

test('owner uploads the shop logo on the settings page and sees it', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  await page.click('.sidebar a[href="/configuracoes"]');
  await page.waitForURL('**/configuracoes');
  await shoot(page, 'settings');

  const builtin = Buffer.from(await (await fetch(`${shared.server.url}/identidade/logotipo`)).arrayBuffer());
  // A small picture of our own: a crop of the page itself.
  const upload = await page.screenshot({ clip: { x: 0, y: 0, width: 120, height: 80 } });
  await page.fill('input[name=company_name]', 'Conserta Já Celulares');
  await page.setInputFiles('input[name=company_logo]', { name: 'Logo Loja.PNG', mimeType: 'image/png', buffer: upload });
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Salvar configurações")')]);
  assert.match(await page.textContent('.notice-success'), /Configurações salvas com sucesso/);
  assert.equal(await page.inputValue('input[name=company_name]'), 'Conserta Já Celulares');
  assert.match(await page.textContent('.brand-name'), /Conserta Já Celulares/);

  const served = Buffer.from(await (await fetch(`${shared.server.url}/identidade/logotipo`)).arrayBuffer());
  assert.ok(served.equals(upload), 'the route serves the uploaded bytes');
  assert.ok(!served.equals(builtin));
  for (const selector of ['.logo-preview', '.brand-logo']) {
    const size = await page.locator(selector).evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [120, 80], selector);
  }
  await screenshot(page, 'settings-with-logo-1050');

  // A refused format saves nothing.
  await page.fill('input[name=company_name]', 'Não deve salvar');
  await page.setInputFiles('input[name=company_logo]', { name: 'logo.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Salvar configurações")')]);
  assert.match(await page.textContent('.notice-error'), /O logotipo deve estar em PNG, JPG, JPEG ou WEBP/);
  // The form comes back as typed (answered 400, which the browser notes in its console).
  assert.equal(await page.inputValue('input[name=company_name]'), 'Não deve salvar');
  await page.goto(`${shared.server.url}/configuracoes`);
  assert.equal(await page.inputValue('input[name=company_name]'), 'Conserta Já Celulares');
  assert.deepEqual(page.errors.filter((e) => !/status of 400/.test(e)), []);
});
