import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { MiB, makeTree, openBrowser, randomContent, sha256, startHost } from './support.mjs';

// A browser without the file-system pickers.
function removePickers() {
  for (const name of ['showSaveFilePicker', 'showDirectoryPicker']) {
    Object.defineProperty(window, name, { value: undefined, configurable: true });
  }
}

async function savedDigest(download) {
  return sha256(readFileSync(await download.path()));
}

test('without pickers, Download and Download selected hand files to the browser', async (t) => {
  const files = {
    'alpha.bin': randomContent(3 * MiB + 17),
    'beta & gamma.bin': randomContent(MiB),
    'delta #1.txt': 'small text',
  };
  const root = makeTree(t, files);
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.addInitScript(removePickers);
  await page.goto(host.url);
  assert.equal(await page.evaluate(() => typeof window.showSaveFilePicker), 'undefined');

  const single = page.waitForEvent('download');
  await page.click('.file[data-name="alpha.bin"] .download-button');
  const download = await single;
  assert.equal(download.suggestedFilename(), 'alpha.bin');
  assert.equal(await savedDigest(download), sha256(files['alpha.bin']));

  // Two presses in quick succession: both downloads must complete, not only the last.
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await page.check('[aria-label="Select beta & gamma.bin"]');
  await page.check('[aria-label="Select delta #1.txt"]');
  await page.click('#download-selected');
  const deadline = Date.now() + 10000;
  while (downloads.length < 2 && Date.now() < deadline) await page.waitForTimeout(100);
  assert.equal(downloads.length, 2);
  const byName = Object.fromEntries(
    await Promise.all(downloads.map(async (d) => [d.suggestedFilename(), await savedDigest(d)])),
  );
  assert.deepEqual(byName, {
    'beta & gamma.bin': sha256(files['beta & gamma.bin']),
    'delta #1.txt': sha256(Buffer.from(files['delta #1.txt'])),
  });
});
