// The join page against a host that misbehaves: files gone or unreadable, a size that differs
// from its list, more bytes than announced, a host that stops sending or never answers. Each
// fails that download with its sentence; the others, a paused one among them, go on.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openJoinBrowser, startBackend, startHostDouble } from './join_support.mjs';

const MiB = 1048576;
const JOIN_MS = 20000;
const TRANSFER_MS = 60000;
const STALL_MS = 60000;
// Long enough for the stall rule to end the stopped downloads on a loaded machine.
const FAILURE_MS = 3 * STALL_MS;

const FAILING = {
  f2: 'This file is no longer available on the host.',
  f3: 'The host could not read this file (Input/output error).',
  f4: 'The host announced a different size for this file than its file list; the download was stopped.',
  f5: "The host sent more data than the file's size; the download was stopped.",
  f6: 'Nothing arrived from the host for 60 seconds; the download was stopped.',
  f7: 'Nothing arrived from the host for 60 seconds; the download was stopped.',
};
const STALLED = FAILING.f6;

const card = (page, id) => page.locator(`.file[data-id="${id}"]`);
const saved = (page) =>
  page.evaluate(() => window.savedFiles.map(({ name, closed, aborted }) => ({ name, closed, aborted })));

test('a hostile host fails each of its bad files with its sentence, and the others go on', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const host = await startHostDouble(context, backend, {
    files: [
      { id: 'f1', relativePath: 'ok.bin', size: MiB },
      { id: 'f2', relativePath: 'gone.txt', size: 10, fileError: { reason: 'notFound' } },
      {
        id: 'f3',
        relativePath: 'broken.bin',
        size: 3 * MiB,
        fileError: { reason: 'unreadable', detail: 'Input/output error', afterBytes: 2 * MiB },
      },
      { id: 'f4', relativePath: 'small.txt', size: 10, announcedSize: 100 * MiB },
      { id: 'f5', relativePath: 'more.bin', size: 100, sentSize: 200 },
      { id: 'f6', relativePath: 'stalled.bin', size: 1000, sentSize: 10, stall: true },
      { id: 'f7', relativePath: 'silent.bin', size: 10, ignored: true },
      { id: 'f8', relativePath: 'slow.bin', size: 8 * MiB, frameDelayMs: 20 },
    ],
  });
  await page.bringToFront();
  await page.goto(backend.pageUrl(host.link));
  await page.waitForSelector('.file', { timeout: JOIN_MS });

  // A download the person paused is not one the host abandoned, however long it waits.
  await card(page, 'f8').locator('.file-action').click();
  await page.waitForFunction(
    () => document.querySelector('.file[data-id="f8"] .progress-percent')?.textContent !== '0.0%',
    null,
    { timeout: TRANSFER_MS },
  );
  await card(page, 'f8').locator('.file-action').click();
  await host.page.waitForFunction(() => window.host.isPaused('f8'), null, { timeout: JOIN_MS });

  for (const id of ['f1', ...Object.keys(FAILING)]) await card(page, id).locator('.file-check').check();
  const requested = Date.now();
  await page.click('#download-selected');

  const failures = [];
  while (failures.length < Object.keys(FAILING).length) {
    await page.waitForSelector('#failure-dialog[open]', { timeout: FAILURE_MS });
    failures.push({ text: await page.textContent('#failure-text'), after: Date.now() - requested });
    // Closing removes "open" at once; the next failure's dialog opens after that.
    await page.click('#failure-ok');
  }
  assert.deepEqual(failures.map(({ text }) => text).sort(), Object.values(FAILING).sort());
  for (const { text, after } of failures) {
    if (text === STALLED) assert.ok(after >= STALL_MS, `a stall reported after ${after} ms`);
  }

  await page.waitForFunction(() => window.savedFiles.some((f) => f.name === 'ok.bin' && f.closed));
  assert.equal(await page.evaluate(() => window.savedDigest('ok.bin')), await host.digest('ok.bin'));
  // A failed file leaves nothing in the folder: what was written (broken.bin had written 2 MiB)
  // is dropped, and the file that held its name is removed.
  const failedNames = ['gone.txt', 'broken.bin', 'small.txt', 'more.bin', 'stalled.bin', 'silent.bin'];
  await page.waitForFunction((count) => window.removedEntries.length === count, failedNames.length);
  assert.deepEqual((await page.evaluate(() => window.removedEntries)).sort(), [...failedNames].sort());
  const written = (await saved(page)).filter((record) => failedNames.includes(record.name));
  assert.deepEqual(written, [{ name: 'broken.bin', closed: false, aborted: true }]);

  assert.equal(await card(page, 'f8').locator('.file-action').getAttribute('title'), 'Resume download');
  await card(page, 'f8').locator('.file-action').click();
  await page.waitForFunction(() => window.savedFiles.some((f) => f.name === 'slow.bin' && f.closed), null, {
    timeout: TRANSFER_MS,
  });
  assert.equal(await page.evaluate(() => window.savedDigest('slow.bin')), await host.digest('slow.bin'));
});
