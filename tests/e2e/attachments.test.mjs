// An order's attachments as the counter uses them: the unlock pattern drawn on the grid with the
// mouse, both signatures, two photos picked and one removed before sending; the order's page shows
// the pattern, the signatures and the one photo. A technician without the right to see unlock data
// finds it masked on the page and on the edit form, and an edit of theirs keeps what is stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useServerAndBrowser, newPage, login, screenshot, SCREENSHOT_DIR } from './support.mjs';

const shared = useServerAndBrowser();
let photoDir;

before(() => {
  photoDir = mkdtempSync(join(tmpdir(), 'zv-e2e-photos-'));
  execFileSync('convert', ['-size', '640x480', 'gradient:#1565c0-#ffca28', join(photoDir, 'Frente do aparelho.jpg')]);
  execFileSync('convert', ['-size', '480x640', 'xc:#2e7d32', '-fill', '#fff', '-draw', 'circle 240,320 240,420',
    join(photoDir, 'Traseira.png')]);
});
after(() => rmSync(photoDir, { recursive: true, force: true }));

async function logout(page) {
  await Promise.all([page.waitForNavigation(), page.click('a[href="/logout"]')]);
}

async function centre(locator) {
  const box = await locator.boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

// Presses on the first dot and drags through the others in small steps, as a hand does.
async function drawPattern(page, dots) {
  const grid = page.locator('[data-pattern-grid]');
  await grid.scrollIntoViewIfNeeded();
  const points = [];
  for (const dot of dots) points.push(await centre(grid.locator(`[data-dot="${dot}"] circle`)));
  await page.mouse.move(...points[0]);
  await page.mouse.down();
  for (const point of points.slice(1)) await page.mouse.move(...point, { steps: 8 });
  await page.mouse.up();
}

async function sign(page, field, strokes) {
  const canvas = page.locator(`[data-signature]:has(input[name=${field}]) canvas`);
  await canvas.scrollIntoViewIfNeeded();
  const box = await canvas.boundingBox();
  for (const stroke of strokes) {
    await page.mouse.move(box.x + stroke[0][0] * box.width, box.y + stroke[0][1] * box.height);
    await page.mouse.down();
    for (const [x, y] of stroke.slice(1)) await page.mouse.move(box.x + x * box.width, box.y + y * box.height, { steps: 6 });
    await page.mouse.up();
  }
}

async function fillDevice(page, client, phone) {
  await page.locator('#client_name').fill(client);
  await page.locator('#phone').fill(phone);
  await page.locator('#brand').fill('Zeltofone');
  await page.locator('#model').fill('Z10');
  await page.locator('#reported_issue').fill('Não carrega');
}

async function save(page) {
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Salvar', exact: true }).click()]);
  const path = new URL(page.url()).pathname;
  assert.match(path, /^\/os\/\d+$/, `the save went to ${path}`);
  return path.split('/')[2];
}

async function imagesLoaded(locator) {
  return locator.evaluateAll(async (images) => {
    await Promise.all(images.map((img) => (img.complete ? null : new Promise((r) => { img.onload = r; img.onerror = r; }))));
    return images.map((img) => img.naturalWidth > 0);
  });
}

test('pattern, signatures and photos reach the order; unlock data stays masked and kept for a technician', async () => {
  const url = shared.server.url;
  const page = await newPage(shared.browser);
  await login(page, url);

  // An order with a drawn pattern, two signatures and one of two picked photos.
  await page.goto(`${url}/os/nova`);
  await fillDevice(page, 'Marta Quintela', '(11) 98888-1234');
  await page.locator('#unlock_type').selectOption('Padrão de desenho');
  assert.equal(await page.locator('#device_password').isVisible(), false);
  await drawPattern(page, [1, 2, 3, 6, 9]);
  assert.equal(await page.locator('input[name=device_pattern]').inputValue(), '1-2-3-6-9');
  assert.equal(await page.textContent('[data-pattern-text]'), '1-2-3-6-9');
  assert.deepEqual(await page.locator('[data-dot] [data-dot-order]').allTextContents(), ['1', '2', '3', '', '', '4', '', '', '5']);
  assert.equal(await page.locator('[data-dot="1"]').evaluate((g) => g.classList.contains('is-start')), true);
  // The grid in view, as the attendant sees it after drawing.
  await page.locator('[data-unlock]').scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${SCREENSHOT_DIR}/attachments-pattern-1050.png` });

  // "Limpar padrão" empties it; a second drawing is what is saved.
  await page.getByRole('button', { name: 'Limpar padrão' }).click();
  assert.equal(await page.locator('input[name=device_pattern]').inputValue(), '');
  await drawPattern(page, [1, 2, 3, 6, 9]);
  assert.equal(await page.locator('input[name=device_pattern]').inputValue(), '1-2-3-6-9');

  await sign(page, 'client_signature', [[[0.1, 0.7], [0.25, 0.3], [0.4, 0.7], [0.55, 0.3], [0.7, 0.6]], [[0.75, 0.5], [0.9, 0.5]]]);
  await sign(page, 'technician_signature', [[[0.15, 0.5], [0.3, 0.2], [0.5, 0.8], [0.8, 0.4]]]);
  for (const field of ['client_signature', 'technician_signature']) {
    assert.match(await page.locator(`input[name=${field}]`).inputValue(), /^data:image\/png;base64,/);
  }

  await page.locator('#photos').setInputFiles([join(photoDir, 'Frente do aparelho.jpg'), join(photoDir, 'Traseira.png')]);
  const previews = page.locator('[data-photo-previews] li');
  assert.equal(await previews.count(), 2);
  assert.deepEqual(await imagesLoaded(previews.locator('img')), [true, true]);
  await page.getByRole('button', { name: 'Remover Traseira.png' }).click();
  assert.deepEqual(await previews.locator('span').allTextContents(), ['Frente do aparelho.jpg']);
  assert.equal(await page.locator('#photos').evaluate((input) => input.files.length), 1);
  await screenshot(page, 'attachments-form-1050');
  assert.deepEqual(page.errors, []);

  const orderId = await save(page);
  await page.waitForLoadState('networkidle');
  assert.equal(await page.textContent('.unlock-pattern span'), 'Padrão: 1-2-3-6-9');
  assert.equal(await page.locator('svg.pattern-view').getAttribute('aria-label'), 'Padrão de desenho 1-2-3-6-9');
  const signatures = page.locator('.doc-signatures img');
  assert.equal(await signatures.count(), 2);
  assert.deepEqual(await imagesLoaded(signatures), [true, true]);
  const photos = page.locator('.photo-gallery img');
  assert.equal(await photos.count(), 1);
  assert.deepEqual(await imagesLoaded(photos), [true]);
  assert.equal(await photos.getAttribute('alt'), 'Frente do aparelho.jpg');
  // The full photo behind the thumbnail opens too.
  const full = await page.request.get(new URL(await page.locator('.photo-gallery a').getAttribute('href'), url).href);
  assert.equal(full.status(), 200);
  assert.equal(full.headers()['content-type'], 'image/webp');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: `${SCREENSHOT_DIR}/attachments-detail-1050-first-view.png` });
  await screenshot(page, 'attachments-detail-1050');
  assert.deepEqual(page.errors, []);

  // A second order with a password, for the technician's edit below.
  await page.goto(`${url}/os/nova`);
  await fillDevice(page, 'Rui Pestana', '(11) 97777-4321');
  await page.locator('#unlock_type').selectOption('Senha/PIN');
  await page.locator('#device_password').fill('4826');
  const passwordOrder = await save(page);
  assert.equal(await page.textContent('strong.unlock-password'), '4826');

  // A technician: the role's rights hold no view of unlock data.
  await page.goto(`${url}/usuarios`);
  const form = page.locator('form[data-role-form]');
  await form.locator('select[name=role]').selectOption('Técnico');
  assert.equal(await form.locator('input[name=permissions][value="orders.view_device_access"]').isChecked(), false);
  await form.locator('input[name=display_name]').fill('Téo Técnico');
  await form.locator('input[name=username]').fill('teo');
  await form.locator('input[name=password]').fill('teo-senha-123');
  await Promise.all([page.waitForNavigation(), form.locator('button[type=submit]').click()]);
  assert.match(await page.textContent('.notice-success'), /Subusuário criado com sucesso/);
  await logout(page);
  await login(page, url, 'teo', 'teo-senha-123');
  page.errors.length = 0;

  for (const [id, secret] of [[orderId, '1-2-3-6-9'], [passwordOrder, '4826']]) {
    await page.goto(`${url}/os/${id}`);
    assert.match(await page.textContent('.doc-section:has(h2:text("Desbloqueio"))'), /visíveis apenas para usuários autorizados/);
    assert.equal(await page.locator('svg.pattern-view').count(), 0);
    assert.ok(!(await page.content()).includes(secret), `order ${id}'s page shows the unlock data`);

    await page.goto(`${url}/os/${id}/editar`);
    const html = await page.content();
    assert.ok(!html.includes(secret), `order ${id}'s edit form holds the unlock data`);
    assert.equal(await page.locator('#device_password').inputValue(), '');
    assert.equal(await page.locator('input[name=device_pattern]').inputValue(), '');
    assert.equal(await page.textContent('[data-pattern-text]'), '');
    assert.match(await page.textContent('[data-unlock]'), /os dados gravados são mantidos/);
    if (id === orderId) await screenshot(page, 'attachments-edit-masked-1050');
    await page.locator('#reported_issue').fill('Não carrega; conector trocado');
    assert.equal(await save(page), id);
  }
  assert.deepEqual(page.errors, []);
  await logout(page);

  // The owner still finds both stored, and the technician's edit saved.
  await login(page, url);
  await page.goto(`${url}/os/${orderId}`);
  assert.equal(await page.textContent('.unlock-pattern span'), 'Padrão: 1-2-3-6-9');
  assert.match(await page.textContent('main'), /conector trocado/);
  assert.equal(await page.locator('.photo-gallery img').count(), 1);
  assert.equal(await page.locator('.doc-signatures img').count(), 2);
  await page.goto(`${url}/os/${passwordOrder}`);
  assert.equal(await page.textContent('strong.unlock-password'), '4826');
  assert.match(await page.textContent('main'), /conector trocado/);
  assert.deepEqual(page.errors, []);
});
