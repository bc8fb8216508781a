// A shop's database file of the version before this one, upgraded at start-up, then every page the
// owner can open, as the owner opens them: none may fail, and the shop's own rows show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, newPage, login, screenshot } from './support.mjs';

const shared = useServerAndBrowser({
  fixture: 'legacy_examples',
  env: { ZELTO_LEGACY_ADMIN_PASSWORD: 'senha-antiga-de-fabrica' },
});

// Pages that are not built yet answer 404; every other page must answer 200.
const PAGES = [
  '/dashboard', '/os', '/os/nova', '/os/2', '/os/3', '/os/5', '/os/2/editar',
  '/clientes', '/clientes/2', '/clientes/3', '/clientes/4', '/clientes/3/editar', '/aparelhos',
  '/estoque', '/estoque/2/editar', '/estoque/3/editar', '/celulares', '/vendas', '/vendas/1',
  '/financeiro', '/relatorios', '/garantias', '/mensagens', '/backups', '/configuracoes',
  '/minha-senha', '/usuarios', '/usuarios/1/editar', '/usuarios/2/editar',
];

test('the upgraded file opens every page without an error', async () => {
  const page = await newPage(shared.browser);
  await login(page, shared.server.url);
  assert.equal(new URL(page.url()).pathname, '/dashboard', 'the renamed owner signs in with the installation password');

  const answered = {};
  for (const path of PAGES) {
    page.errors.length = 0;
    const response = await page.goto(`${shared.server.url}${path}`);
    answered[path] = response.status();
    assert.ok([200, 404].includes(response.status()), `${path} answered ${response.status()}`);
    // The browser reports a 404 page itself as a failed resource; anything else is an error.
    const errors = response.status() === 404 ? page.errors.filter((e) => !/status of 404/.test(e)) : page.errors;
    assert.deepEqual(errors, [], `${path}`);
  }
  for (const path of ['/dashboard', '/clientes', '/clientes/3', '/aparelhos', '/estoque', '/usuarios', '/configuracoes']) {
    assert.equal(answered[path], 200, `${path} is built and must open`);
  }

  await page.goto(`${shared.server.url}/clientes`);
  const clients = await page.textContent('main');
  assert.match(clients, /Joana Silva/);
  assert.match(clients, /Exemplo Reaproveitado/, 'an example client a real order uses is kept');
  assert.doesNotMatch(clients, /Cliente Exemplo/);
  await screenshot(page, 'upgrade-clients-1050');

  await page.goto(`${shared.server.url}/estoque`);
  const stock = await page.textContent('main');
  assert.match(stock, /Película 3D/);
  assert.doesNotMatch(stock, /Tela Exemplo/);

  await page.goto(`${shared.server.url}/configuracoes`);
  assert.equal(await page.inputValue('[name=company_name]'), 'Minha Assistência Técnica');
  await screenshot(page, 'upgrade-settings-1050');
});
