import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { useServerAndBrowser, newPage, login, screenshot } from './support.mjs';

const shared = useServerAndBrowser();

// A shop's afternoon: devices waiting for pickup, deliveries of the last weeks, a client whose phone
// cannot take WhatsApp, and some messages already sent. Times are relative to now, as the queues are.
function seedShop(dataDir) {
  const clients = [
    ['Ana Souza', '(11) 98765-4321'], ['Bruno Lima', '(21) 99876-5432'], ['Carla Dias', 'ligar no fixo'],
    ['Davi Rocha', '(31) 98888-7777'], ['Elisa Martins', '(41) 99911-2233'], ['Fábio Nunes', '(51) 98123-4567'],
    ['Gabriela Alves', '(61) 99234-5678'], ['Heitor Pereira', '(71) 98345-6789'], ['Isabela Costa', '(81) 99456-7890'],
  ];
  const devices = [['Samsung', 'Galaxy A12'], ['Apple', 'iPhone 11'], ['Motorola', 'Moto G8'], ['Xiaomi', 'Redmi Note 10'],
    ['Samsung', 'Galaxy S21'], ['Apple', 'iPhone 13'], ['LG', 'K62'], ['Motorola', 'Edge 30'], ['Xiaomi', 'Poco X3']];
  let sql = "INSERT INTO app_settings (setting_key, setting_value) VALUES ('company_name', 'Conserta Cell Centro') " +
    'ON CONFLICT(setting_key) DO UPDATE SET setting_value = excluded.setting_value;\n';
  clients.forEach(([name, phone], i) => {
    sql += `INSERT INTO clients (id, name, phone, created_at) VALUES (${i + 1}, '${name}', '${phone}', '2026-01-02T10:00:00');\n`;
    sql += `INSERT INTO devices (id, client_id, brand, model, created_at) VALUES (${i + 1}, ${i + 1}, '${devices[i][0]}', '${devices[i][1]}', '2026-01-02T10:00:00');\n`;
  });
  const at = (days) => `strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime', '${days} days')`;
  // Ready for pickup: clients 1-4 (Carla's phone has no number).
  [1, 2, 3, 4].forEach((c, i) => {
    sql += `INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, updated_at, ready_at) VALUES
      (${i + 1}, ${125 + i}, ${c}, ${c}, 'Pronto p/ Retirada', ${at(-10 + i)}, ${at(-4 + i)}, ${at(-4 + i)});\n`;
  });
  // Delivered 5 to 20 days ago: due for a review; one delivered today is not yet.
  [5, 6, 7, 8, 9, 1].forEach((c, i) => {
    const delivered = i === 5 ? 0 : -20 + i * 3;
    sql += `INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, updated_at, delivered_at) VALUES
      (${10 + i}, ${140 + i}, ${c}, ${c}, 'Entregue', ${at(delivered - 6)}, ${at(delivered)}, ${at(delivered)});\n`;
  });
  // Already sent: a ready message for a delivered order and a review.
  sql += `INSERT INTO message_log (order_id, message_type, message_text, status, sent_at, user_id) VALUES
    (10, 'ready', 'Olá, Elisa Martins! Aqui é da Conserta Cell Centro. Seu Samsung Galaxy S21, da OS #000140, está pronto para retirada. Aguardamos você!', 'Enviada', ${at(-21)}, 1),
    (11, 'review', 'Olá, Fábio Nunes! Esperamos que esteja tudo certo com o serviço realizado no seu Apple iPhone 13.', 'Enviada', ${at(-1)}, 1);\n`;
  execFileSync('sqlite3', [join(dataDir, 'zelto_smart.db')], { input: sql });
}

async function pendingCount(page) {
  return Number((await page.getAttribute('a.pill[data-message-count]', 'data-message-count')));
}

test('sends a ready message from the queue and keeps the counts in step', async () => {
  seedShop(shared.server.dataDir);
  const page = await newPage(shared.browser);
  const context = page.context();
  // The chat window is captured, never followed to the outside.
  await context.route('https://wa.me/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<title>WhatsApp</title>' }));
  await login(page, shared.server.url);
  await page.goto(`${shared.server.url}/mensagens`);

  const readyQueue = page.locator('[data-queue="ready"]');
  const reviewQueue = page.locator('[data-queue="review"]');
  assert.equal(await readyQueue.locator('[data-entry]').count(), 4);
  assert.equal(await reviewQueue.locator('[data-entry]').count(), 4);  // Fábio had his; today's is not due
  assert.equal(await pendingCount(page), 8);
  assert.match(await page.textContent('a.pill'), /8 mensagens pendentes/);
  // No review link yet: said at the top, with the way to the settings; review buttons wait for it.
  const warning = page.locator('.review-warning');
  assert.ok(await warning.isVisible());
  assert.equal(await warning.locator('a').getAttribute('href'), '/configuracoes');
  assert.ok(await reviewQueue.getByRole('button', { name: 'Enviar pelo WhatsApp' }).first().isDisabled());
  // Carla's phone has no number: the reason and her page instead of a button.
  const carla = readyQueue.locator('[data-entry]', { hasText: 'Carla Dias' });
  assert.match(await carla.textContent(), /não tem um número válido/);
  assert.equal(await carla.getByRole('link', { name: 'Corrigir o cadastro' }).getAttribute('href'), '/clientes/3');
  assert.equal(await carla.getByRole('button', { name: 'Enviar pelo WhatsApp' }).count(), 0);

  // The oldest first: Ana, then Bruno. Her text opens under the entry.
  const ana = readyQueue.locator('[data-entry]').first();
  assert.match(await ana.textContent(), /Ana Souza/);
  await ana.getByRole('button', { name: 'Ver mensagem' }).click();
  assert.ok(await ana.getByText('Olá, Ana Souza! Aqui é da Conserta Cell Centro. Seu Samsung Galaxy A12, da OS #000125, está pronto para retirada. Aguardamos você!').isVisible());
  await screenshot(page, 'messages-1050');
  await page.setViewportSize({ width: 1920, height: 1080 });
  await screenshot(page, 'messages-1920');
  await page.setViewportSize({ width: 1050, height: 680 });

  const [chat] = await Promise.all([
    context.waitForEvent('page'),
    ana.getByRole('button', { name: 'Enviar pelo WhatsApp' }).click(),
  ]);
  await chat.waitForLoadState();
  const link = new URL(chat.url());
  assert.equal(link.origin + link.pathname, 'https://wa.me/5511987654321');
  assert.equal(link.searchParams.get('text'),
    'Olá, Ana Souza! Aqui é da Conserta Cell Centro. Seu Samsung Galaxy A12, da OS #000125, está pronto para retirada. Aguardamos você!');
  await chat.close();

  // The entry leaves the queue without a reload; the counts drop; the history has it on top.
  await page.waitForFunction(() => document.querySelectorAll('[data-queue="ready"] [data-entry]').length === 3);
  assert.equal(await readyQueue.locator('[data-entry]', { hasText: 'Ana Souza' }).count(), 0);
  assert.equal(await pendingCount(page), 7);
  assert.match(await page.textContent('a.pill'), /7 mensagens pendentes/);
  assert.equal(await page.textContent('.nav-link .badge[data-message-count]'), '7');
  assert.equal((await page.textContent('.stat-value[data-queue-count="ready"]')).trim(), '3');
  assert.equal((await page.textContent('[data-sent-today]')).trim(), '1');
  assert.match(await page.textContent('[data-send-status]'), /Mensagem para Ana Souza registrada/);
  assert.match(await page.locator('[data-history] tr').first().textContent(), /#000125.*Ana Souza/s);
  await screenshot(page, 'messages-after-send-1050');

  // A reload agrees: recorded once, and out of the queue for good.
  await page.reload();
  assert.equal(await readyQueue.locator('[data-entry]').count(), 3);
  assert.equal(await pendingCount(page), 7);
  const logged = execFileSync('sqlite3', [join(shared.server.dataDir, 'zelto_smart.db'),
    "SELECT order_id, message_type, status FROM message_log WHERE order_id = 1"]).toString().trim();
  assert.equal(logged, '1|ready|Enviada');
  assert.deepEqual(page.errors, []);
});
