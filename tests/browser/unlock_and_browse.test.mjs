import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { makeTree, openBrowser, startHost } from './support.mjs';

test('unlock with a wrong then the right password, then browse down and back up', async (t) => {
  const root = makeTree(t, {
    'Trip photos/Sub dir & more/ünï #1+2.txt': 'inside',
    'Trip photos/a<b>.txt': 'markup',
    'Trip photos/notes.txt': 'notes',
  });
  const password = 'pass word+é';
  const host = await startHost(t, [path.join(root, 'Trip photos')], { password });
  const { page } = await openBrowser(t);

  await page.goto(host.url);
  assert.equal(await page.textContent('h1'), 'Protected share');
  await page.fill('input[name="password"]', 'wrong');
  await page.click('button[type="submit"]');
  assert.equal(await page.textContent('.error'), 'Incorrect password. Please try again.');

  await page.fill('input[name="password"]', password);
  await page.click('button[type="submit"]');
  await page.waitForSelector('main#content');
  assert.equal(await page.textContent('h1'), 'Trip photos');
  assert.equal(await page.title(), 'Trip photos · Tavilo Share');
  assert.equal(await page.locator('.entry.parent').count(), 0);
  // A name with markup in it is shown as text.
  assert.equal(await page.locator('.file-name', { hasText: 'a<b>.txt' }).count(), 1);

  await page.click('a.entry.folder:has-text("Sub dir & more")');
  await page.waitForSelector('.entry.parent');
  assert.equal(await page.textContent('h1'), 'Sub dir & more');
  assert.equal(await page.textContent('.file-name'), 'ünï #1+2.txt');
  const fileUrl = new URL(await page.getAttribute('.file', 'data-url'), page.url());
  const response = await page.request.get(fileUrl.toString());
  assert.equal(response.status(), 200);
  assert.equal(await response.text(), 'inside');

  await page.click('.entry.parent');
  await page.waitForSelector('a.entry.folder');
  assert.equal(await page.textContent('h1'), 'Trip photos');
  assert.equal(await page.locator('.entry.parent').count(), 0);
  assert.deepEqual(await page.locator('.file-name').allTextContents(), ['a<b>.txt', 'notes.txt']);
});
