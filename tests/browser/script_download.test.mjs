import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  MiB,
  collectDialogs,
  makeTree,
  openBrowser,
  randomContent,
  sha256,
  startHost,
} from './support.mjs';

const FILE_SIZE = 20 * MiB;
const EXPECTED_RANGES = ['bytes=0-8388607', 'bytes=8388608-16777215', 'bytes=16777216-20971519'];

// Stands in for the save-file picker: records every write at its position, and can hold writes
// back until the test lets them go, to pause a transfer in the middle of a range.
function installSavePickerDouble() {
  const saved = { suggestedName: null, writes: [], closed: false, pending: 0 };
  let release = null;
  let hold = null;
  window.__saved = saved;
  window.__holdWrites = () => {
    hold = new Promise((resolve) => {
      release = resolve;
    });
  };
  window.__releaseWrites = () => {
    hold = null;
    if (release) release();
  };
  window.__savedDigest = async () => {
    const length = saved.writes.reduce((end, w) => Math.max(end, w.position + w.bytes.length), 0);
    const whole = new Uint8Array(length);
    for (const w of saved.writes) whole.set(w.bytes, w.position);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  };
  window.showSaveFilePicker = async (options) => {
    saved.suggestedName = options.suggestedName;
    return {
      createWritable: async () => ({
        write: async (chunk) => {
          saved.pending += 1;
          if (hold) await hold;
          saved.writes.push({ position: chunk.position, bytes: new Uint8Array(chunk.data) });
          saved.pending -= 1;
        },
        close: async () => {
          saved.closed = true;
        },
      }),
    };
  };
}

async function openShare(t) {
  const content = randomContent(FILE_SIZE);
  const root = makeTree(t, { 'big video.bin': content });
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.addInitScript(installSavePickerDouble);
  const ranges = [];
  page.on('request', (request) => {
    if (request.url().includes('/download?')) ranges.push(request.headers().range ?? 'none');
  });
  await page.goto(host.url);
  return { page, ranges, content };
}

const STATS_PAUSED =
  /^40\.0% · 8\.0 MB downloaded · 12\.0 MB remaining · ([\d.]+ (B|KB|MB|GB)\/s|calculating…) · \d+s elapsed · paused$/;

test('a 20 MiB file arrives in three ranges, byte for byte, with pause and resume', async (t) => {
  const { page, ranges, content } = await openShare(t);
  const button = page.locator('.download-button');

  await page.evaluate(() => window.__holdWrites());
  await button.click();
  await page.waitForFunction(() => window.__saved.pending === 1);
  assert.equal(await page.evaluate(() => window.__saved.suggestedName), 'big video.bin');
  assert.equal((await button.textContent()).trim(), 'Pause');
  assert.equal(await page.locator('.progress').isVisible(), true);

  await button.click();
  assert.equal((await button.textContent()).trim(), 'Resume');
  await page.evaluate(() => window.__releaseWrites());
  await page.waitForFunction(() => window.__saved.writes.length === 1);
  // Paused: the range in flight is kept, and no further range is asked for.
  await page.waitForTimeout(500);
  assert.deepEqual(ranges, EXPECTED_RANGES.slice(0, 1));
  assert.match(await page.textContent('.stats'), STATS_PAUSED);
  assert.equal(await page.getAttribute('.progress > span', 'style'), 'width: 40%;');

  await button.click();
  await page.waitForFunction(() => window.__saved.closed);
  assert.equal((await button.textContent()).trim(), 'Downloaded');
  assert.equal(await button.isDisabled(), true);
  assert.deepEqual(ranges, EXPECTED_RANGES);
  assert.deepEqual(
    await page.evaluate(() => window.__saved.writes.map((w) => [w.position, w.bytes.length])),
    [
      [0, 8 * MiB],
      [8 * MiB, 8 * MiB],
      [16 * MiB, 4 * MiB],
    ],
  );
  assert.equal(await page.evaluate(() => window.__savedDigest()), sha256(content));
  assert.match(await page.textContent('.stats'), /^100\.0% · 20\.0 MB downloaded · 0 B remaining · /);
});

test('a failed range pauses with a notice, and Retry goes on from the offset reached', async (t) => {
  const { page, ranges, content } = await openShare(t);
  const dialogs = collectDialogs(page);
  let seen = 0;
  await page.route('**/download?**', (route) => {
    seen += 1;
    if (seen === 2) return route.fulfill({ status: 503, body: 'busy' });
    return route.continue();
  });
  const button = page.locator('.download-button');

  await button.click();
  await page.waitForFunction(() => document.querySelector('.download-button').textContent === 'Retry');
  assert.deepEqual(dialogs, ['Download paused: Host is unavailable']);
  assert.match(await page.textContent('.stats'), STATS_PAUSED);

  await button.click();
  await page.waitForFunction(() => window.__saved.closed);
  assert.deepEqual(ranges, [EXPECTED_RANGES[0], EXPECTED_RANGES[1], ...EXPECTED_RANGES.slice(1)]);
  assert.equal(await page.evaluate(() => window.__savedDigest()), sha256(content));
  assert.equal((await button.textContent()).trim(), 'Downloaded');
});
