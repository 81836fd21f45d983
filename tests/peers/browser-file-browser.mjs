#!/usr/bin/env node
// The file browser of `orvex-zuza serve` in a real browser: Debian's
// chromium, headless, driven through playwright-core. The folder page shows
// its rows, a folder link and a file link lead where they say, a search
// lists its hits, a protected file is refused, the copy button works, and
// the page's own script raises no error on the console.
//
// Usage: node browser-file-browser.mjs <orvex-zuza> [chromium]
// (chromium defaults to /usr/bin/chromium; `scripts/setup --tests`
// installs it).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { lineSplitter } from './line-splitter.mjs';

const zuzaPath = process.argv[2];
const chromiumPath = process.argv[3] ?? '/usr/bin/chromium';

// Bounds on waiting: for the server's port line, and for any one browser step.
const PORT_WAIT_MS = 10_000;
const STEP_WAIT_MS = 15_000;

// Run as root in a closed network: no sandbox (root has none), and none of
// the background connections Chromium would otherwise open and have refused.
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const GUIDE_TEXT = 'hello from the guide\n';
const SECRET_TEXT = 'PRIVATE KEY MATERIAL\n';

let tree;
let root;
let profile;
let server;
let base;
let context;
let page;
// Errors the page raised: uncaught exceptions and console messages of type error.
const pageErrors = [];

function writeTree(at) {
  mkdirSync(join(at, 'docs', 'sub'), { recursive: true });
  writeFileSync(join(at, 'docs', 'guide.md'), GUIDE_TEXT);
  writeFileSync(join(at, 'readme.txt'), 'top readme\n');
  writeFileSync(join(at, 'server.pem'), SECRET_TEXT);
}

// Starts the server and resolves with its port from "ORVEX_ZUZA_SERVE_PORT <n>".
function startServer(directory) {
  return new Promise((resolve, reject) => {
    server = spawn(zuzaPath, ['serve', directory, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    // At the time limit the rejection waits for the loop's next I/O pass:
    // output already in the pipe is read first, so a server whose line came
    // in time is not failed because the timer was handled before it.
    const timer = setTimeout(
      () => setImmediate(() => reject(new Error(`no port line within ${PORT_WAIT_MS} ms: ${out}`))),
      PORT_WAIT_MS,
    );
    server.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    server.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`serve ended with ${code} before its port line: ${out}`));
    });
    const lines = lineSplitter((line) => {
      const match = /^ORVEX_ZUZA_SERVE_PORT (\d+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    server.stdout.on('data', (chunk) => {
      out += chunk;
      lines(chunk);
    });
  });
}

// The text of each cell of `column` in the rows of the table `section`.
async function columnTexts(section, column) {
  return page.locator(`${section} tbody tr td.${column}`).allInnerTexts();
}

before(async () => {
  assert.ok(zuzaPath, 'usage: browser-file-browser.mjs <orvex-zuza> [chromium]');
  assert.ok(existsSync(chromiumPath), `${chromiumPath} is missing: run scripts/setup --tests`);
  tree = mkdtempSync(join(tmpdir(), 'zuza-browser-tree-'));
  root = realpathSync(tree);
  writeTree(tree);
  profile = mkdtempSync(join(tmpdir(), 'zuza-browser-profile-'));
  base = `http://127.0.0.1:${await startServer(tree)}`;
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_FLAGS,
    timeout: STEP_WAIT_MS,
  });
  context.setDefaultTimeout(STEP_WAIT_MS);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (error) => pageErrors.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    // The browser's own request for an icon the server does not have is no
    // error of the page.
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) {
      pageErrors.push(`console: ${message.text()} at ${message.location().url}`);
    }
  });
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) server.kill('SIGTERM');
  for (const dir of [tree, profile]) {
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
});

test('the folder page renders a row for each entry', async () => {
  const response = await page.goto(`${base}/__orvex/`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'Orvex Remote Files');
  assert.equal(await page.locator('header .root').innerText(), root);
  const names = await columnTexts('section:first-of-type', 'name');
  assert.deepEqual([...names].sort(), ['docs/', 'readme.txt', 'server.pemProtected']);
});

test('a folder link opens the folder', async () => {
  await page.goto(`${base}/__orvex/`);
  await page.getByRole('link', { name: 'docs/', exact: true }).click();
  await page.waitForURL(`${base}/__orvex/docs/`);
  const names = await columnTexts('section:first-of-type', 'name');
  assert.deepEqual([...names].sort(), ['guide.md', 'sub/']);
});

test('a file link opens the file', async () => {
  await page.goto(`${base}/__orvex/docs/`);
  const delivered = page.waitForResponse(`${base}/docs/guide.md`);
  await page.getByRole('link', { name: 'guide.md', exact: true }).click();
  const response = await delivered;
  await page.waitForURL(`${base}/docs/guide.md`);
  assert.equal(response.status(), 200);
  assert.equal(await response.text(), GUIDE_TEXT);
});

test('a search returns its rows', async () => {
  await page.goto(`${base}/__orvex/`);
  await page.locator('input[name="q"]').fill('hello');
  await page.getByRole('button', { name: 'Search subtree' }).click();
  await page.waitForURL(`${base}/__orvex/?q=hello`);
  const results = 'h2.search-title + section';
  const rows = await page.locator(`${results} tbody tr`).allInnerTexts();
  assert.equal(rows.length, 1, rows.join('\n'));
  assert.match(rows[0], /docs\/guide\.md\s+file contents/);
  assert.match(await page.locator(`${results} .note`).innerText(), /^1 result; scanned/);
});

test('a protected file is listed without a link and refused when asked for', async () => {
  await page.goto(`${base}/__orvex/`);
  const row = page.locator('section:first-of-type tbody tr', { hasText: 'server.pem' });
  assert.equal(await row.locator('td.name a').count(), 0);
  assert.equal(await row.locator('.badge').innerText(), 'Protected');
  // A page of its own: the refused navigation is the browser's note, not
  // the folder page's script.
  const other = await context.newPage();
  try {
    for (const target of ['/server.pem', '/__orvex/server.pem']) {
      const response = await other.goto(`${base}${target}`);
      assert.equal(response.status(), 403, target);
      assert.doesNotMatch(await other.content(), /PRIVATE KEY/, target);
    }
  } finally {
    await other.close();
  }
});

test('the copy button puts the full path on the clipboard', async () => {
  await page.goto(`${base}/__orvex/docs/`);
  const button = page.locator('tr', { hasText: 'guide.md' }).locator('[data-copy-path]');
  await button.click();
  await page.waitForFunction((element) => element.textContent !== 'Copy path', await button.elementHandle());
  assert.equal(await button.innerText(), 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), join(root, 'docs', 'guide.md'));
});

test('the page raised no error on the console', () => {
  assert.deepEqual(pageErrors, []);
});
