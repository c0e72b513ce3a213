// The join page with a share of 100,000 files, whose list arrives in pages: listed whole, the
// page drawing only the cards near the window, idle while nothing happens, and any file of the
// list downloadable.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openJoinBrowser, startBackend, startHostDouble } from './join_support.mjs';

const FILE_COUNT = 100000;
const LIST_MS = 120000;
const TRANSFER_MS = 60000;
// Cards drawn at once stay far below the share's size: a window and its margins.
const MOST_DRAWN_CARDS = 200;
// Main-thread work of the idle page over the watched time; a page that spins uses all of it.
const IDLE_WATCH_MS = 3000;
const MOST_IDLE_BUSY_FRACTION = 0.3;

const drawnNames = (page) => page.locator('.file-name').allTextContents();
const pathOf = (index) => `folder-${Math.floor(index / 1000)}/file-${index}.txt`;

async function mainThreadBusySeconds(session) {
  const { metrics } = await session.send('Performance.getMetrics');
  return metrics.find((metric) => metric.name === 'TaskDuration').value;
}

test('a share of 100,000 files lists whole, draws a window of it, and downloads from its end', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const files = Array.from({ length: FILE_COUNT }, (_, index) => ({
    id: `f${index + 1}`,
    relativePath: pathOf(index),
    size: index % 100,
  }));
  const host = await startHostDouble(context, backend, { files });
  await page.bringToFront();
  const started = Date.now();
  await page.goto(backend.pageUrl(host.link));
  await page.waitForSelector('.file', { timeout: LIST_MS });
  const listedMs = Date.now() - started;
  const pages = await host.page.evaluate(() => window.host.manifestsSent());
  assert.equal(pages, 1, 'the list went out once, the ready text not answered with another');

  assert.deepEqual((await drawnNames(page)).slice(0, 3), [pathOf(0), pathOf(1), pathOf(2)]);
  const drawn = await page.locator('.file').count();
  assert.ok(drawn > 3 && drawn < MOST_DRAWN_CARDS, `${drawn} cards drawn`);
  await page.check('#select-all');
  assert.equal(await page.textContent('#download-selected'), `DOWNLOAD (${FILE_COUNT})`);
  await page.uncheck('#select-all');

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const busyBefore = await mainThreadBusySeconds(cdp);
  await page.waitForTimeout(IDLE_WATCH_MS);
  const busy = (await mainThreadBusySeconds(cdp)) - busyBefore;
  assert.ok(busy < (IDLE_WATCH_MS / 1000) * MOST_IDLE_BUSY_FRACTION, `busy ${busy} s while idle`);

  // The end of the list, reached as a person would: the last cards are drawn where they belong.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(
    (last) => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      const names = [...document.querySelectorAll('.file-name')].map((name) => name.textContent);
      return names.at(-1) === last;
    },
    pathOf(FILE_COUNT - 1),
    { timeout: LIST_MS, polling: 100 },
  );
  const tail = await drawnNames(page);
  assert.deepEqual(tail.slice(-2), [pathOf(FILE_COUNT - 2), pathOf(FILE_COUNT - 1)]);
  assert.ok((await page.locator('.file').count()) < MOST_DRAWN_CARDS);
  const lastCard = page.locator(`.file[data-id="f${FILE_COUNT}"]`);
  assert.equal(await lastCard.isVisible(), true);

  await lastCard.locator('.file-action').click();
  const name = `file-${FILE_COUNT - 1}.txt`;
  await page.waitForFunction(
    (wanted) => window.savedFiles.some((file) => file.name === wanted && file.closed),
    name,
    { timeout: TRANSFER_MS },
  );
  assert.equal(await page.evaluate((file) => window.savedDigest(file), name), await host.digest(name));

  const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
  console.log(
    `${FILE_COUNT} files listed ${listedMs} ms after the page was opened; ` +
      `${drawn} cards drawn; ${busy.toFixed(2)} s of main-thread work in ${IDLE_WATCH_MS} ms idle; ` +
      `page heap ${(heap / 1048576).toFixed(1)} MiB`,
  );
});
