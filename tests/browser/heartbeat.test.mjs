import assert from 'node:assert/strict';
import { test } from 'node:test';
import { makeTree, openBrowser, startHost } from './support.mjs';

// The page checks every two seconds; allow for one check in flight and a slow machine.
const NOTICE_WITHIN_MS = 3500;

test('an open page shows "Sharing has stopped" soon after the share stops', async (t) => {
  const root = makeTree(t, { 'file.txt': 'content' });
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.goto(host.url);
  await page.waitForSelector('.file');

  const stoppedAt = Date.now();
  await host.stop();
  await page.waitForSelector('h2:has-text("Sharing has stopped")', { timeout: NOTICE_WITHIN_MS });
  assert.ok(Date.now() - stoppedAt <= NOTICE_WITHIN_MS);
  assert.equal(await page.textContent('#content .empty p'), 'This session is no longer available.');
  assert.equal(await page.locator('#content .file').count(), 0);
});
