// The backup page as the owner uses it: the automatic backup's settings, a manual backup followed
// while it runs, the download of a listed archive; and what someone who may only look at the
// backups sees. Restoring is covered by restore.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { startServer, launchBrowser, newPage, login, screenshot } from './support.mjs';

let server;
let browser;

function sql(statement) {
  return execFileSync('sqlite3', [join(server.dataDir, 'zelto_smart.db')], { input: statement }).toString().trim();
}

async function shoot(page, name) {
  for (const [width, height] of [[1050, 680], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1050, height: 680 });
}

before(async () => {
  server = await startServer();
  // No start-up or scheduled backup in the middle of the test: the only one is the button's.
  sql("UPDATE app_settings SET setting_value = '0' WHERE setting_key IN ('backup_on_startup', 'backup_enabled');");
  // Photos that do not compress, enough for the backup to take a few seconds, so that the page's
  // running state can be seen.
  for (let order = 0; order < 40; order++) {
    const folder = join(server.dataDir, 'uploads', `os_${100 + order}`);
    mkdirSync(folder, { recursive: true });
    for (let photo = 0; photo < 4; photo++) writeFileSync(join(folder, `foto_${photo}.jpg`), randomBytes(2 * 1024 * 1024));
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the owner saves the settings; an out-of-range interval is held to its limit', async () => {
  const page = await newPage(browser);
  await login(page, server.url);
  await page.goto(`${server.url}/backups`);
  assert.match(await page.textContent('[data-status-badge]'), /Nenhum backup ainda/);
  assert.match(await page.textContent('main'), /Nenhum arquivo de backup nesta pasta/);

  // Automatic backups stay off: switched on, the scheduler's next pass would start one while the
  // next test runs its own. Both boxes are still saved each way.
  await page.uncheck('input[name=backup_enabled]');
  await page.check('input[name=backup_on_startup]');
  await page.fill('input[name=backup_interval_minutes]', '45');
  await page.fill('input[name=backup_retention_count]', '12');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Salvar configurações")')]);
  assert.match(await page.textContent('.notice-success'), /Configurações de backup salvas/);
  assert.equal(await page.inputValue('input[name=backup_interval_minutes]'), '45');
  assert.equal(await page.inputValue('input[name=backup_retention_count]'), '12');
  assert.equal(await page.isChecked('input[name=backup_enabled]'), false);
  assert.equal(await page.isChecked('input[name=backup_on_startup]'), true);

  // The browser refuses a value beyond the field's limits before sending it ...
  const interval = page.locator('input[name=backup_interval_minutes]');
  await interval.fill('5000');
  assert.equal(await interval.evaluate((field) => field.validity.rangeOverflow), true);
  await page.click('button:has-text("Salvar configurações")');
  assert.equal(await interval.evaluate((field) => field.matches(':invalid')), true);
  assert.equal(sql("SELECT setting_value FROM app_settings WHERE setting_key = 'backup_interval_minutes';"), '45', 'nothing was sent');
  // ... and the server holds one that arrives anyway (an older browser, a typed address) to it.
  await page.locator('input[type=number]').evaluateAll((fields) => fields.forEach((f) => { f.removeAttribute('min'); f.removeAttribute('max'); }));
  await page.fill('input[name=backup_retention_count]', '1');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Salvar configurações")')]);
  assert.match(await page.textContent('.notice-success'), /Configurações de backup salvas/);
  assert.equal(await page.inputValue('input[name=backup_interval_minutes]'), '1440');
  assert.equal(await page.inputValue('input[name=backup_retention_count]'), '3');
  assert.equal(sql("SELECT setting_value FROM app_settings WHERE setting_key = 'backup_interval_minutes';"), '1440');
  assert.equal(sql("SELECT count(*) FROM audit_log WHERE action = 'backup_settings_update';"), '2');
  await shoot(page, 'backups-settings');

  // Back to settings that keep the scheduler quiet for the rest of the file.
  await page.uncheck('input[name=backup_enabled]');
  await page.fill('input[name=backup_interval_minutes]', '60');
  await page.fill('input[name=backup_retention_count]', '10');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Salvar configurações")')]);
  assert.equal(await page.inputValue('input[name=backup_interval_minutes]'), '60');
  assert.deepEqual(page.errors, []);
});

test('a manual backup shows its progress, then its archive is listed and downloads as a ZIP', async () => {
  const page = await newPage(browser);
  await login(page, server.url);
  await page.goto(`${server.url}/backups`);
  const button = page.locator('button[data-backup-button]');
  assert.equal(await button.isDisabled(), false);
  assert.match(await button.textContent(), /Fazer backup agora/);

  // What the page shows while the post runs, recorded as it changes (the page is replaced when the
  // backup ends, however fast that is).
  const seen = [];
  await page.exposeBinding('recordBackupState', (source, state) => { seen.push(state); });
  await page.evaluate(() => {
    const read = () => ({
      disabled: document.querySelector('[data-backup-button]').disabled,
      label: document.querySelector('[data-backup-label]').textContent,
      spinner: !document.querySelector('[data-backup-spinner]').hidden,
      badge: document.querySelector('[data-status-badge]').textContent,
      message: document.querySelector('[data-status-message]').textContent,
    });
    new MutationObserver(() => window.recordBackupState(read()))
      .observe(document.querySelector('main'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  let polls = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/backups') && r.method() === 'GET' && (r.headers().accept || '').includes('application/json')) polls++;
  });
  const finished = page.waitForNavigation({ timeout: 120000 });
  await button.click();
  await finished;
  // At once: the button cannot be pressed twice and says why; then the status polled shows in the card.
  assert.ok(seen.some((state) => state.disabled && /Backup em andamento/.test(state.label) && state.spinner), JSON.stringify(seen));
  assert.ok(polls >= 1, 'the page polled the status');
  assert.ok(seen.some((state) => /Em andamento/.test(state.badge) && /\(\d+ s\)/.test(state.message)), JSON.stringify(seen));

  assert.match(await page.textContent('.notice-success'), /Backup criado e verificado: ZeltoGestao_Backup_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{6}_manual\.zip/);
  assert.match(await page.textContent('[data-status-badge]'), /Concluído e verificado/);
  assert.equal(await button.isDisabled(), false);
  const rows = page.locator('section:has(h2:has-text("Arquivos de backup")) tbody tr');
  assert.equal(await rows.count(), 1);
  const cells = await rows.first().locator('td').allTextContents();
  assert.match(cells[0], /^ZeltoGestao_Backup_.*_manual\.zip$/);
  // 320 MB of photos that do not compress.
  assert.match(cells[1], /^\s*3[23]\d([.,]\d+)? MB\s*$/);
  assert.match(cells[2], /^\s*\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}\s*$/);
  assert.match(await page.textContent('.backup-state'), /há menos de um minuto/);
  assert.equal(sql("SELECT details FROM audit_log WHERE action = 'backup_manual';"), cells[0].trim());
  await shoot(page, 'backups-done');

  // The listed archive's link answers the ZIP as an attachment.
  const href = await rows.first().locator('td a').getAttribute('href');
  const answer = await page.request.get(`${server.url}${href}`);
  assert.equal(answer.status(), 200);
  assert.match(answer.headers()['content-type'], /application\/(zip|x-zip-compressed)/);
  assert.match(answer.headers()['content-disposition'], new RegExp(`^attachment; filename="${cells[0].trim()}"$`));
  const body = await answer.body();
  assert.equal(body.subarray(0, 2).toString('latin1'), 'PK');
  assert.ok(body.length > 320 * 1024 * 1024);
  // Names that are not a listed archive answer nothing.
  for (const name of ['..%2Fzelto_smart.db', `${encodeURIComponent(cells[0].trim())}.partial`, 'outro.zip']) {
    assert.equal((await page.request.get(`${server.url}/backups/arquivo/${name}`)).status(), 404, name);
  }
  assert.deepEqual(page.errors, []);
});

test('someone who may only look at the backups sees no controls that change them', async () => {
  const page = await newPage(browser);
  await login(page, server.url);
  await page.goto(`${server.url}/usuarios`);
  const form = page.locator('form[data-role-form]');
  await form.locator('input[name=display_name]').fill('Bruno Consulta');
  await form.locator('input[name=username]').fill('bruno');
  await form.locator('input[name=password]').fill('bruno-123');
  await form.locator('input[name=permissions]').evaluateAll((boxes) => boxes.forEach((b) => { b.checked = false; }));
  await form.locator('input[name=permissions][value="backups.view"]').check();
  await form.locator('input[name=permissions][value="dashboard.view"]').check();
  await Promise.all([page.waitForNavigation(), form.locator('button[type=submit]').click()]);
  assert.match(await page.textContent('.notice-success'), /Subusuário criado com sucesso/);

  const viewer = await newPage(browser);
  await login(viewer, server.url, 'bruno', 'bruno-123');
  await viewer.goto(`${server.url}/backups`);
  assert.equal(new URL(viewer.url()).pathname, '/backups');
  assert.match(await viewer.textContent('[data-status-badge]'), /Concluído e verificado/);
  assert.equal(await viewer.locator('[data-backup-button]').count(), 0);
  assert.equal(await viewer.locator('[data-restore-choose]').count(), 0);
  assert.equal(await viewer.locator('td.restore-cell').count(), 0);
  assert.equal(await viewer.locator('button:has-text("Salvar configurações")').count(), 0);
  assert.equal(await viewer.locator('input[name=backup_interval_minutes]').isDisabled(), true);
  // The archives stay listed and can be downloaded.
  const link = viewer.locator('tbody td a').first();
  assert.match(await link.textContent(), /ZeltoGestao_Backup_/);
  assert.equal((await viewer.request.get(`${server.url}${await link.getAttribute('href')}`)).status(), 200);
  // The manage actions are refused if posted anyway.
  const post = await viewer.request.post(`${server.url}/backups`, {
    form: { backup_interval_minutes: '5', backup_retention_count: '3' }, headers: { Origin: server.url }, maxRedirects: 0,
  });
  assert.notEqual(post.status(), 200);
  assert.equal(sql("SELECT setting_value FROM app_settings WHERE setting_key = 'backup_interval_minutes';"), '60');
  await shoot(viewer, 'backups-viewer');
  assert.deepEqual(viewer.errors, []);
});
