import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { useServerAndBrowser, newPage, login } from './support.mjs';

const shared = useServerAndBrowser();

// A page of another program on this PC (another port of 127.0.0.1) that posts a form to ours.
function attackerPage(target) {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><form method="post" action="${target}/clientes">
      <input name="name" value="Cliente plantado"></form>
      <script>document.forms[0].submit()</script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('a page of another origin cannot change anything, even with the signed-in cookie', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  const attacker = await attackerPage(shared.server.url);
  try {
    const answer = page.waitForResponse((r) => r.url().endsWith('/clientes') && r.request().method() === 'POST');
    await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
    assert.equal((await answer).status(), 403);
  } finally {
    attacker.close();
  }
  await page.goto(`${shared.server.url}/clientes?q=plantado`);
  assert.match(await page.textContent('main'), /Nenhum cliente/);
});
