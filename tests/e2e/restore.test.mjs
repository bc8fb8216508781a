import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, newPage, login, screenshot, ADMIN_PASSWORD } from './support.mjs';

let browser;
let oldPc;
let archivePath;

function sql(server, statement) {
  execFileSync('sqlite3', [join(server.dataDir, 'zelto_smart.db')], { input: statement });
}

function archives(server) {
  const folder = join(server.dataDir, 'Documentos', 'Zelto Vozero Backups');
  return readdirSync(folder).filter((name) => name.endsWith('.zip')).sort().map((name) => join(folder, name));
}

before(async () => {
  browser = await launchBrowser();
  oldPc = await startServer();
});

after(async () => {
  await browser?.close();
  await oldPc?.stop();
});

test('a listed archive is restored from the backup page after a confirmation', async () => {
  sql(oldPc, "INSERT INTO clients (name, created_at) VALUES ('Maria do Backup', '2026-01-05T09:00:00');");
  const page = await newPage(browser);
  await login(page, oldPc.url);
  await page.goto(`${oldPc.url}/backups`);
  await Promise.all([page.waitForNavigation(), page.click('button[data-backup-button]')]);
  assert.match(await page.textContent('.notice-success'), /Backup criado e verificado/);
  // The archive of the button (the start-up backup may be there too, made before the client).
  archivePath = archives(oldPc).find((path) => path.endsWith('_manual.zip'));
  assert.ok(archivePath, 'the program made an archive');

  // A change after the backup, which the restore takes back.
  sql(oldPc, "INSERT INTO clients (name, created_at) VALUES ('Cliente Depois', '2026-01-06T09:00:00');");
  // The upload is a button that opens the file chooser; the raw input stays out of sight.
  assert.ok(await page.isVisible('button[data-restore-choose]'));
  assert.ok(!(await page.isVisible('input[data-restore-file]')));
  await page.click('td.restore-cell button');
  const dialog = page.locator('dialog[data-restore-dialog]');
  assert.ok(await dialog.isVisible());
  const question = await dialog.textContent();
  assert.match(question, /backup de \d{2}\/\d{2}\/\d{4} \d{2}:\d{2} \(ZeltoGestao_Backup_/);
  assert.match(question, /substituir todos os dados atuais/);
  assert.match(question, /backup de segurança/);
  await screenshot(page, 'restore-confirm-listed');
  await page.click('[data-restore-cancel]');
  assert.ok(!(await dialog.isVisible()));

  await page.click('td.restore-cell button');
  await Promise.all([page.waitForNavigation(), page.click('[data-restore-confirm]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.match(await page.textContent('.notice-success'), /Os dados de \d{2}\/\d{2}\/\d{4} \d{2}:\d{2} foram restaurados\. Entre novamente\./);
  await screenshot(page, 'restore-signed-out');

  await login(page, oldPc.url);
  await page.goto(`${oldPc.url}/clientes`);
  const clients = await page.textContent('main');
  assert.match(clients, /Maria do Backup/);
  assert.doesNotMatch(clients, /Cliente Depois/);
  await page.goto(`${oldPc.url}/backups`);
  assert.match(await page.textContent('main'), /antes_da_restauracao/);
  await screenshot(page, 'restore-backups-after');
  assert.deepEqual(page.errors, []);
});

test('first access on a new PC restores an archive and its accounts sign in', async () => {
  assert.ok(archivePath, 'the first test made the archive');
  const newPc = await startServer({ adminPassword: null });
  try {
    const page = await newPage(browser);
    await page.goto(`${newPc.url}/login`);
    assert.match(await page.textContent('main'), /Primeiro acesso/);
    assert.match(await page.textContent('main'), /Restaurar um backup/);
    await screenshot(page, 'restore-first-access');

    await page.setInputFiles('form[data-restore-form] input[type=file]', archivePath);
    await page.click('form[data-restore-form] button[type=submit]');
    const dialog = page.locator('dialog[data-restore-dialog]');
    assert.ok(await dialog.isVisible());
    assert.match(await dialog.textContent(), /backup de \d{2}\/\d{2}\/\d{4} \d{2}:\d{2} \(ZeltoGestao_Backup_/);
    await screenshot(page, 'restore-first-access-confirm');
    await Promise.all([page.waitForNavigation(), page.click('[data-restore-confirm]')]);

    assert.equal(new URL(page.url()).pathname, '/login');
    assert.match(await page.textContent('.notice-success'), /foram restaurados\. Entre novamente\./);
    assert.doesNotMatch(await page.textContent('main'), /Primeiro acesso/);
    await screenshot(page, 'restore-first-access-done');

    await login(page, newPc.url, 'administracao', ADMIN_PASSWORD);
    assert.notEqual(new URL(page.url()).pathname, '/login');
    await page.goto(`${newPc.url}/clientes`);
    assert.match(await page.textContent('main'), /Maria do Backup/);
    await screenshot(page, 'restore-first-access-data');
    assert.deepEqual(page.errors, []);
  } finally {
    await newPc.stop();
  }
});
