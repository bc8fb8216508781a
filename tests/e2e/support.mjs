// Shared pieces of the browser tests: a server in a temporary data directory, Debian's Chromium
// through playwright-core, sign-in, screenshots, and a watch on the browser console.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, copyFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const ADMIN_USER = 'administracao';
export const ADMIN_PASSWORD = 'senha-e2e-123';
export const SCREENSHOT_DIR = join(here, 'screenshots');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForHealth(url, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    try {
      const res = await fetch(`${url}/health`);
      if (res.status === 200) return;
    } catch { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server at ${url} did not answer /health`);
}

// Writes a database file of an older version from an SQL script of tests/fixtures.
function writeFixtureDatabase(dataDir, fixture) {
  const script = readFileSync(join(here, '..', 'fixtures', `${fixture}.sql`), 'utf8');
  execFileSync('sqlite3', [join(dataDir, 'zelto_smart.db')], { input: script });
}

// Starts the window-less server on a free port with a fresh data directory, or one holding the
// database file a fixture script writes or a copy of `database` (a shop's file); `env` adds
// deployment settings.
export async function startServer({ adminPassword = ADMIN_PASSWORD, fixture, database, env: extraEnv = {} } = {}) {
  const bin = process.env.ZV_SERVER_BIN;
  if (!bin) throw new Error('ZV_SERVER_BIN is not set');
  const dataDir = mkdtempSync(join(tmpdir(), 'zv-e2e-'));
  if (fixture) writeFixtureDatabase(dataDir, fixture);
  if (database) copyFileSync(database, join(dataDir, 'zelto_smart.db'));
  const port = await freePort();
  // The automatic backups go to the documents folder; keep them inside the test's own folder.
  const env = {
    ...process.env, ...extraEnv, ZELTO_DATA_DIR: dataDir, ZELTO_PORT: String(port),
    XDG_DOCUMENTS_DIR: join(dataDir, 'Documentos'),
  };
  if (adminPassword) env.ZELTO_ADMIN_PASSWORD = adminPassword; else delete env.ZELTO_ADMIN_PASSWORD;
  const child = spawn(bin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitForHealth(url, 30000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr}`);
  }
  return {
    url,
    dataDir,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => { if (child.exitCode !== null) r(); else child.once('exit', r); });
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

function sqlite(db, script) {
  return execFileSync('sqlite3', [db], { input: script }).toString().trim();
}

// A server on a copy of a shop's database (a generated big shop), its owner signed in with the tests'
// user name and password; an empty shop when the file is not there.
export async function startShopCopy(source) {
  if (!existsSync(source)) return startServer();
  const fresh = await startServer();
  const hash = sqlite(join(fresh.dataDir, 'zelto_smart.db'), 'SELECT password_hash FROM users WHERE is_owner = 1;');
  await fresh.stop();
  const server = await startServer({ database: source });
  sqlite(join(server.dataDir, 'zelto_smart.db'),
    `UPDATE users SET username = '${ADMIN_USER}', password_hash = '${hash}', active = 1 WHERE is_owner = 1;`);
  return server;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page that records console errors and page exceptions into `errors`.
export async function newPage(browser, { width = 1050, height = 680 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'pt-BR' });
  const page = await context.newPage();
  page.errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') page.errors.push(msg.text()); });
  page.on('pageerror', (err) => page.errors.push(String(err)));
  return page;
}

export async function login(page, url, username = ADMIN_USER, password = ADMIN_PASSWORD) {
  await page.goto(`${url}/login`);
  await page.fill('input[name=username]', username);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// Starts one server and one browser for a test file and stops them after its last test; the
// returned object holds `server` and `browser` once the file's tests run.
export function useServerAndBrowser(options) {
  const shared = {};
  before(async () => {
    shared.server = await startServer(options);
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
  });
  return shared;
}

// A row's action button or link. Below 1200 px a row's actions sit behind its "Ações" menu, which
// is opened first.
export async function rowAction(row, role, name) {
  const toggle = row.locator('.row-menu-toggle');
  if ((await toggle.count()) && (await toggle.isVisible()) && (await toggle.getAttribute('aria-expanded')) !== 'true') {
    await toggle.click();
  }
  return row.getByRole(role, { name });
}
