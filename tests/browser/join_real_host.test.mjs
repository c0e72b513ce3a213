// The join page against the real host: the link printed by `tavilo-share send`, opened in
// Chromium on the page the local backend serves, downloads the share byte-exact, lists a share
// whose list takes many messages, and fails a file the host can no longer serve.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { openJoinBrowser, startBackend, startSend } from './join_support.mjs';
import { makeTree, randomContent, sha256 } from './support.mjs';

const MiB = 1048576;
const JOIN_MS = 30000;
const TRANSFER_MS = 120000;
const LIST_MS = 120000;
// How long the paused file must stand still; frames already on their way arrive in bursts.
const SETTLE_MS = 2000;
const SETTLE_CHECKS = 15;

const card = (page, path) => page.locator('.file', { has: page.locator(`.file-name[title="${path}"]`) });

test('the link printed by tavilo-share send downloads the share byte-exact, with a pause', async (t) => {
  const files = {
    'top.txt': 'top level\n',
    'empty.txt': '',
    'nested/big.bin': randomContent(48 * MiB),
  };
  const root = makeTree(t, files);
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root]);
  const { page } = await openJoinBrowser(t, backend);
  await page.goto(backend.pageUrl(sender.link));
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  assert.deepEqual((await page.locator('.file-name').allTextContents()).sort(), Object.keys(files).sort());

  await page.check('#select-all');
  await page.click('#download-selected');
  const big = card(page, 'nested/big.bin');
  await page.waitForFunction(
    () => {
      const shown = [...document.querySelectorAll('.file-name')].find(
        (name) => name.title === 'nested/big.bin',
      );
      const percent = shown?.closest('.file').querySelector('.progress-percent').textContent;
      return percent !== undefined && percent !== '0.0%';
    },
    null,
    { timeout: TRANSFER_MS },
  );
  await big.locator('.file-action').click();
  // What was already on its way still arrives; then the file stands still short of the end.
  const percent = () => big.locator('.progress-percent').textContent();
  let now = await percent();
  for (let checks = 0; checks < SETTLE_CHECKS; checks += 1) {
    const before = now;
    await page.waitForTimeout(SETTLE_MS);
    now = await percent();
    if (now === before) break;
  }
  assert.notEqual(now, '100.0%');
  assert.match(await big.locator('.file-details').textContent(), /elapsed · paused$/);
  await page.waitForTimeout(SETTLE_MS);
  assert.equal(await percent(), now);

  await big.locator('.file-action').click();
  const names = ['top.txt', 'empty.txt', 'big.bin'];
  await page.waitForFunction(
    (wanted) => wanted.every((name) => window.savedFiles.some((f) => f.name === name && f.closed)),
    names,
    { timeout: TRANSFER_MS },
  );
  for (const [relative, content] of Object.entries(files)) {
    const name = relative.split('/').pop();
    assert.equal(
      await page.evaluate((file) => window.savedDigest(file), name),
      sha256(Buffer.from(content)),
      relative,
    );
  }

  await sender.stop();
  await page.waitForSelector('#state-title:has-text("Session closed")', { timeout: JOIN_MS });
});

test('a password-protected share from tavilo-share send refuses a wrong password', async (t) => {
  const root = makeTree(t, { 'a.txt': 'a' });
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root], { password: 'right one' });
  const { page } = await openJoinBrowser(t, backend);
  await page.goto(backend.pageUrl(sender.link));
  // Asked for first, nothing refused yet.
  await page.waitForSelector('#password-row:not([hidden])', { timeout: JOIN_MS });
  assert.equal(await page.isHidden('#password-error'), true);
  await page.fill('#password-field', 'wrong one');
  await page.click('#connect-button');
  await page.waitForSelector('#password-error:has-text("Incorrect session password.")', {
    timeout: JOIN_MS,
  });
  await page.fill('#password-field', 'right one');
  await page.click('#connect-button');
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  assert.deepEqual(await page.locator('.file-name').allTextContents(), ['a.txt']);
});

// 10,000 files make a list far above one message: the host sends it in pages.
test('a share of 10,000 files from tavilo-share send lists whole on the page', async (t) => {
  const count = 10000;
  const files = Object.fromEntries(
    Array.from({ length: count }, (_, index) => [`d${Math.floor(index / 500)}/f${index}.txt`, `${index}`]),
  );
  const root = makeTree(t, files);
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root]);
  const { page } = await openJoinBrowser(t, backend);
  await page.goto(backend.pageUrl(sender.link));
  await page.waitForSelector('.file', { timeout: LIST_MS });
  await page.check('#select-all');
  assert.equal(await page.textContent('#download-selected'), `DOWNLOAD (${count})`);
  assert.ok((await page.locator('.file').count()) < count / 10, 'only a window of cards is drawn');
});

test('a file deleted on the host after it was listed fails with its sentence; others download', async (t) => {
  const root = makeTree(t, { 'gone.txt': 'soon gone\n', 'kept.txt': 'kept\n' });
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root]);
  const { page } = await openJoinBrowser(t, backend);
  await page.goto(backend.pageUrl(sender.link));
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  rmSync(join(root, 'gone.txt'));
  await page.check('#select-all');
  await page.click('#download-selected');
  await page.waitForSelector('#failure-dialog[open]', { timeout: TRANSFER_MS });
  assert.equal(await page.textContent('#failure-text'), 'This file is no longer available on the host.');
  await page.waitForFunction(() => window.savedFiles.some((f) => f.name === 'kept.txt' && f.closed), null, {
    timeout: TRANSFER_MS,
  });
  assert.equal(
    await page.evaluate(() => window.savedDigest('kept.txt')),
    sha256(Buffer.from('kept\n')),
  );
});
