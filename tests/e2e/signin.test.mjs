import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot, ADMIN_PASSWORD } from './support.mjs';

const shared = useServerAndBrowser();

test('signs in, lands on the start page and signs out', async () => {
  const page = await newPage(shared.browser);
  await page.goto(`${shared.server.url}/login`);
  await screenshot(page, 'signin-page');

  await login(page, shared.server.url, 'administracao', 'senha errada');
  assert.match(await page.textContent('.notice-error'), /Usuário ou senha incorretos/);

  await login(page, shared.server.url, '  Administracao ', ADMIN_PASSWORD);
  assert.match(new URL(page.url()).pathname, /^\/dashboard/);
  assert.ok(await page.isVisible('.sidebar'));
  await screenshot(page, 'landing-page');

  await Promise.all([page.waitForNavigation(), page.click('a[href="/logout"]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  // The wrong password was answered 400, which the browser notes in its console.
  assert.deepEqual(page.errors.filter((e) => !/status of 400/.test(e)), []);
});
