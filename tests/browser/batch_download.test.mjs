import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { collectDialogs, makeTree, openBrowser, startHost } from './support.mjs';

const FILE_COUNT = 2000;
const MAX_RUNNING = 4;
// Files written before the host is stopped in the middle of a selection.
const WRITTEN_BEFORE_STOP = 100;
const SETTLE_MS = 200000;

// Stands in for the folder picker: every file's writes by name, the most download requests in
// flight at once, and writes that can be held back to stop the host in the middle.
function installFolderPickerDouble() {
  const state = { files: {}, closed: 0, inFlight: 0, maxInFlight: 0, writes: 0, holdAfter: -1 };
  let release = null;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  window.__state = state;
  window.__release = () => release();
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, options) => {
    const counted = String(url).includes('/download?');
    if (counted) state.maxInFlight = Math.max(state.maxInFlight, ++state.inFlight);
    try {
      return await realFetch(url, options);
    } finally {
      if (counted) state.inFlight -= 1;
    }
  };
  const folder = {
    getFileHandle: async (name) => ({
      createWritable: async () => {
        state.files[name] = '';
        return {
          write: async (chunk) => {
            state.writes += 1;
            if (state.holdAfter >= 0 && state.writes > state.holdAfter) await held;
            state.files[name] += new TextDecoder().decode(chunk.data);
          },
          close: async () => {
            state.closed += 1;
          },
          abort: async () => {},
        };
      },
    }),
  };
  window.showDirectoryPicker = async () => folder;
  window.showSaveFilePicker = async () => folder.getFileHandle('single').then((h) => h);
}

function contentOf(i) {
  return `file number ${i}\n`;
}

async function openSelection(t, count) {
  const files = {};
  for (let i = 0; i < count; i += 1) files[`f${String(i).padStart(4, '0')}.txt`] = contentOf(i);
  const root = makeTree(t, files);
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.addInitScript(installFolderPickerDouble);
  await page.goto(host.url);
  return { root, host, page };
}

test('a selection of 2,000 files arrives whole, a few files at a time', async (t) => {
  const { page } = await openSelection(t, FILE_COUNT);
  const dialogs = collectDialogs(page);
  await page.locator('#select-all').check();
  await page.locator('#download-selected').click();
  await page
    .waitForFunction((n) => window.__state.closed === n, FILE_COUNT, { timeout: SETTLE_MS })
    .catch(async (error) => {
      const { closed, writes, inFlight } = await page.evaluate(() => window.__state);
      throw new Error(`${error.message}: ${JSON.stringify({ closed, writes, inFlight })}`);
    });

  const state = await page.evaluate(() => window.__state);
  assert.equal(state.maxInFlight, MAX_RUNNING);
  for (let i = 0; i < FILE_COUNT; i += 1) {
    const name = `f${String(i).padStart(4, '0')}.txt`;
    assert.equal(state.files[name], contentOf(i), name);
  }
  assert.equal(await page.locator('.download-button:text-is("Downloaded")').count(), FILE_COUNT);
  assert.deepEqual(dialogs, []);
});

test('the host stopping in the middle of a selection gives one notice for the batch', async (t) => {
  const { host, page } = await openSelection(t, FILE_COUNT);
  const dialogs = collectDialogs(page);
  await page.evaluate((n) => {
    window.__state.holdAfter = n;
  }, WRITTEN_BEFORE_STOP);
  await page.locator('#select-all').check();
  await page.locator('#download-selected').click();
  await page.waitForFunction((n) => window.__state.writes > n, WRITTEN_BEFORE_STOP);
  await host.stop();
  await page.evaluate(() => window.__release());

  // The notice comes once every file of the batch has finished or failed, and only then.
  const deadline = Date.now() + SETTLE_MS;
  while (dialogs.length === 0 && Date.now() < deadline) await page.waitForTimeout(100);
  await page.waitForTimeout(1000);
  assert.equal(dialogs.length, 1, dialogs.join('\n---\n'));
  const [first, ...causes] = dialogs[0].split('\n');
  const failed = Number(/^(\d+) of 2000 selected downloads did not finish\.$/.exec(first)?.[1]);
  const closed = await page.evaluate(() => window.__state.closed);
  assert.equal(failed + closed, FILE_COUNT, dialogs[0]);
  assert.ok(closed >= WRITTEN_BEFORE_STOP - MAX_RUNNING, `${closed} files closed`);
  assert.equal(causes.at(-1), 'Press Retry on a row to go on from where it stopped.');
  for (const cause of causes.slice(0, -1)) assert.match(cause, /^\d+ files?: \S/);
});

test('a file deleted since the page was drawn says so and offers no retry', async (t) => {
  const { root, page } = await openSelection(t, 3);
  const dialogs = collectDialogs(page);
  rmSync(path.join(root, 'f0001.txt'));
  rmSync(path.join(root, 'f0002.txt'));

  const gone = page.locator('.file[data-name="f0001.txt"]');
  await gone.locator('.download-button').click();
  await gone.locator('.download-button:text-is("Unavailable")').waitFor();
  assert.equal(await gone.locator('.download-button').isDisabled(), true);
  assert.equal(await gone.locator('.select-file').isDisabled(), true);
  assert.equal(await gone.locator('.stats').textContent(), 'This file is no longer shared.');
  assert.deepEqual(dialogs, ['This file is no longer shared.']);

  // In a selection: the file still shared arrives, and the notice offers no retry.
  await page.locator('#select-all').check();
  assert.equal(await page.locator('.select-file:checked').count(), 2);
  await page.locator('#download-selected').click();
  await page.waitForFunction(() => document.querySelectorAll('.download-button:disabled').length === 3);
  assert.equal(await page.evaluate(() => window.__state.files['f0000.txt']), contentOf(0));
  assert.deepEqual(dialogs.slice(1), [
    '1 of 2 selected downloads did not finish.\n1 file: This file is no longer shared.',
  ]);
});

test('folder and file icons are drawn without any emoji font', async (t) => {
  const root = makeTree(t, { 'report.pdf': 'x', 'photos/': '' });
  const host = await startHost(t, [root]);
  const shots = process.env.TAVILO_SCREENSHOT_DIR;
  for (const [scheme, width] of [
    ['light', 1000],
    ['dark', 1000],
    ['light', 390],
    ['dark', 390],
  ]) {
    const { page } = await openBrowser(t, { colorScheme: scheme, viewport: { width, height: 500 } });
    await page.goto(host.url);
    const sizes = await page.$$eval('svg.icon use', (uses) =>
      uses.map((use) => {
        const box = use.getBBox();
        return [use.getAttribute('href'), box.width > 0 && box.height > 0];
      }),
    );
    assert.deepEqual(sizes, [
      ['#icon-folder', true],
      ['#icon-file', true],
    ]);
    if (shots) await page.screenshot({ path: path.join(shots, `listing-${scheme}-${width}.png`) });
  }
});
