// The join page in Chromium against the local backend that serves it, with a host double in a
// second page: joining, listing, downloading through the pickers, pause and resume, the
// refusals, and the end of a session.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openJoinBrowser, startBackend, startHostDouble } from './join_support.mjs';

const MiB = 1048576;
const JOIN_MS = 20000;
const TRANSFER_MS = 60000;
// How long a paused download is watched for movement.
const SETTLE_MS = 700;

async function joinedPage(t, hostOptions) {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const host = await startHostDouble(context, backend, hostOptions);
  // The page in front draws its progress; a background one would wait to be looked at.
  await page.bringToFront();
  await page.goto(backend.pageUrl(host.link));
  return { backend, context, page, host };
}

const card = (page, id) => page.locator(`.file[data-id="${id}"]`);
const savedDigest = (page, name) => page.evaluate((file) => window.savedDigest(file), name);

async function waitForSaved(page, names) {
  await page.waitForFunction(
    (wanted) => wanted.every((name) => window.savedFiles.some((f) => f.name === name && f.closed)),
    names,
    { timeout: TRANSFER_MS },
  );
}

test('joins, lists the files, downloads them byte-exact, and pauses and resumes one', async (t) => {
  const { page, host } = await joinedPage(t, {
    files: [
      { id: 'f1', relativePath: 'Photos/one.bin', size: 3 * MiB },
      { id: 'f2', relativePath: 'two.bin', size: 16 * MiB, frameDelayMs: 15 },
      { id: 'f3', relativePath: 'empty.txt', size: 0 },
    ],
  });
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#state-title'), 'Direct connection established');
  assert.deepEqual(await page.locator('.file-name').allTextContents(), [
    'Photos/one.bin',
    'two.bin',
    'empty.txt',
  ]);
  assert.deepEqual(await page.locator('.file-details').allTextContents(), ['3.0 MB', '16.0 MB', '0 B']);

  await page.check('#select-all');
  assert.equal(await page.textContent('#download-selected'), 'DOWNLOAD (3)');
  await page.click('#download-selected');

  // Pause the slow file once it has started, and the host stops sending it.
  await page.waitForFunction(
    () => document.querySelector('.file[data-id="f2"] .progress-percent')?.textContent !== '0.0%',
    null,
    { timeout: TRANSFER_MS },
  );
  await card(page, 'f2').locator('.file-action').click();
  const hostPage = host.page;
  await hostPage.waitForFunction(() => window.host.isPaused('f2'), null, { timeout: JOIN_MS });
  // Frames the host had already handed to its channel still arrive; then nothing moves.
  await page.waitForTimeout(SETTLE_MS);
  const sentWhenPaused = await hostPage.evaluate(() => window.host.sent('f2'));
  assert.ok(sentWhenPaused < 16 * MiB, 'paused before the end');
  const percent = () => card(page, 'f2').locator('.progress-percent').textContent();
  await page.waitForFunction(
    (expected) =>
      document.querySelector('.file[data-id="f2"] .progress-percent').textContent === expected,
    `${((sentWhenPaused / (16 * MiB)) * 100).toFixed(1)}%`,
    { timeout: TRANSFER_MS },
  );
  const percentWhenPaused = await percent();
  const detailsWhenPaused = await card(page, 'f2').locator('.file-details').textContent();
  await page.waitForTimeout(SETTLE_MS);
  assert.equal(await hostPage.evaluate(() => window.host.sent('f2')), sentWhenPaused);
  assert.equal(await percent(), percentWhenPaused);
  assert.match(detailsWhenPaused, /elapsed · paused$/);
  assert.equal(await card(page, 'f2').locator('.file-details').textContent(), detailsWhenPaused);
  assert.equal(await card(page, 'f2').locator('.file-action').getAttribute('title'), 'Resume download');

  await card(page, 'f2').locator('.file-action').click();
  await waitForSaved(page, ['one.bin', 'two.bin', 'empty.txt']);
  for (const name of ['one.bin', 'two.bin', 'empty.txt']) {
    assert.equal(await savedDigest(page, name), await host.digest(name), name);
  }
  assert.deepEqual(await page.evaluate(() => window.pickerCalls), [{ picker: 'folder' }]);

  // One file alone goes through the save-file picker, under its own name.
  await page.waitForFunction(() => !document.querySelector('.file.downloading'));
  await card(page, 'f1').locator('.file-action').click();
  await page.waitForFunction(
    () => window.savedFiles.filter((f) => f.name === 'one.bin' && f.closed).length === 2,
    null,
    { timeout: TRANSFER_MS },
  );
  assert.deepEqual((await page.evaluate(() => window.pickerCalls)).at(-1), {
    picker: 'file',
    suggestedName: 'one.bin',
  });
  const copies = await page.evaluate(() =>
    window.savedFiles.filter((f) => f.name === 'one.bin').map((f) => f.size),
  );
  assert.deepEqual(copies, [3 * MiB, 3 * MiB]);
});

const LONG_NAME = 'Quarterly-report-of-the-northern-region-draft-final-v2-approved.pdf';

test('a protected share asks for its password and refuses a wrong one', async (t) => {
  const { page } = await joinedPage(t, {
    files: [{ id: 'f1', relativePath: LONG_NAME, size: 10 }],
    password: ' open sesame ',
  });
  await page.setViewportSize({ width: 390, height: 800 });
  // Asked first, with nothing refused yet.
  await page.waitForSelector('#password-row:not([hidden])', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#state-title'), 'Password required');
  assert.equal(await page.isHidden('#password-error'), true);

  await page.click('#connect-button');
  await page.waitForSelector('#password-error:has-text("This Internet share requires a password.")', {
    timeout: JOIN_MS,
  });
  await page.fill('#password-field', 'open');
  await page.click('#connect-button');
  await page.waitForSelector('#password-error:has-text("Incorrect session password.")', {
    timeout: JOIN_MS,
  });
  await page.fill('#password-field', '  open sesame');
  await page.click('#connect-button');
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#state-title'), 'Direct connection established');

  // At phone width a long name wraps inside its card instead of being cut.
  const name = page.locator('.file .file-name').first();
  assert.equal((await name.textContent()).trim(), LONG_NAME);
  const fits = await name.evaluate((element) => element.scrollWidth <= element.clientWidth);
  assert.equal(fits, true);
  const shots = process.env.TAVILO_SCREENSHOT_DIR;
  if (shots) await page.screenshot({ path: `${shots}/join-phone.png` });
});

test('links to an expired share, a missing one, or no share at all are refused', async (t) => {
  const { backend, page } = await joinedPage(t, {
    files: [{ id: 'f1', relativePath: 'a.txt', size: 10 }],
    expiresInMs: -1000,
  });
  await page.waitForSelector('#state-line:has-text("This Internet share has expired.")', {
    timeout: JOIN_MS,
  });
  assert.equal(await page.textContent('#state-title'), 'Unable to join this share');

  await page.goto(`${backend.origin}/join#${'A'.repeat(22)}.${'B'.repeat(43)}`);
  await page.waitForSelector(
    '#state-line:has-text("This Internet share was not found or has expired.")',
    { timeout: JOIN_MS },
  );

  await page.goto(`${backend.origin}/join#not-a-token`);
  await page.waitForSelector('#link-error:not([hidden])', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#link-error'), 'Enter a valid Tavilo Share Internet link.');
});

test('the page shows "Session closed" when the host stops, and the download fails', async (t) => {
  const { page, host } = await joinedPage(t, {
    files: [{ id: 'f1', relativePath: 'big.bin', size: 8 * MiB, frameDelayMs: 30 }],
  });
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  await card(page, 'f1').locator('.file-action').click();
  await page.waitForSelector('.file.downloading', { timeout: JOIN_MS });
  // The file is opened with its first piece written; the host stops after that.
  await page.waitForFunction(() => window.savedFiles.some((f) => f.size > 0), null, {
    timeout: TRANSFER_MS,
  });

  await host.page.evaluate(() => window.host.stop());
  await page.waitForSelector('#state-title:has-text("Session closed")', { timeout: JOIN_MS });
  await page.waitForSelector('#failure-dialog[open]', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#failure-text'), 'The session was closed.');
  assert.equal(await page.isVisible('#files-section'), false);
  await page.waitForFunction(() => window.savedFiles.every((f) => f.aborted));
  const saved = await page.evaluate(() => window.savedFiles.map((f) => [f.closed, f.aborted]));
  assert.deepEqual(saved, [[false, true]]);
});

test('files of one name downloaded into one folder together are all kept, numbered', async (t) => {
  const { page } = await joinedPage(t, {
    files: [
      { id: 'f1', relativePath: 'a/readme.txt', size: 5 },
      { id: 'f2', relativePath: 'b/readme.txt', size: 7 },
      { id: 'f3', relativePath: 'c/readme.txt', size: 9 },
    ],
  });
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  await page.check('#select-all');
  await page.click('#download-selected');
  const names = ['readme.txt', 'readme (1).txt', 'readme (2).txt'];
  await waitForSaved(page, names);
  // Three files of three sizes, each whole: none was written over another.
  const saved = await page.evaluate(() =>
    window.savedFiles.map(({ name, size, closed }) => ({ name, size, closed })),
  );
  assert.deepEqual(saved.map(({ name }) => name).sort(), [...names].sort());
  assert.deepEqual(saved.map(({ size }) => size).sort(), [5, 7, 9]);
  assert.ok(saved.every(({ closed }) => closed));
});

test('a disk that fills up fails that download, leaves nothing of it, and the others finish', async (t) => {
  const { page, host } = await joinedPage(t, {
    files: [
      { id: 'f1', relativePath: 'big.bin', size: 4 * MiB },
      { id: 'f2', relativePath: 'small.bin', size: 100000 },
    ],
  });
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  await page.evaluate((bytes) => window.fullDiskAfter.set('big.bin', bytes), 2 * MiB);
  await page.check('#select-all');
  await page.click('#download-selected');
  await page.waitForSelector('#failure-dialog[open]', { timeout: TRANSFER_MS });
  assert.equal(await page.textContent('#failure-text'), 'There is not enough space on the disk.');
  await waitForSaved(page, ['small.bin']);
  assert.equal(await savedDigest(page, 'small.bin'), await host.digest('small.bin'));
  await page.waitForFunction(() => window.removedEntries.includes('big.bin'), null, {
    timeout: TRANSFER_MS,
  });
  const big = await page.evaluate(() => window.savedFiles.find((f) => f.name === 'big.bin'));
  assert.deepEqual([big.closed, big.aborted], [false, true]);
});
