// The join page with shares whose lists arrive in pages (100,000 files; 20,000 long non-ASCII
// names): listed whole, the page drawing only the cards near the window, idle while nothing
// happens, any file of the list downloadable, and cards of many heights kept in order.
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
// Long enough for a list that has left the host to have arrived and been drawn.
const SETTLE_MS = 2000;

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
  assert.equal(await host.page.evaluate(() => window.host.readyTexts()), 1, 'one ready text');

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
  // The same list again (a host answering the ready text late) leaves the place in the list.
  const at = await page.evaluate(() => window.scrollY);
  await host.page.evaluate(() => window.host.sendManifest());
  await host.page.waitForFunction(() => window.host.bufferedAmount() === 0, null, { timeout: LIST_MS });
  await page.waitForTimeout(SETTLE_MS);
  assert.equal(await page.evaluate(() => window.scrollY), at);
  assert.equal(await lastCard.isVisible(), true);
  // Assistive technology learns where the card stands in the whole list.
  assert.deepEqual(
    await lastCard.evaluate((item) => [item.ariaPosInSet, item.ariaSetSize]),
    [String(FILE_COUNT), String(FILE_COUNT)],
  );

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

test('a share of 20,000 long non-ASCII names lists whole', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const count = 20000;
  const longName = (index) =>
    `Παράρτημα ${index} — 東京の写真アルバム — Überraschungsgäste — ${'ñ'.repeat(index % 40)}.jpg`;
  const files = Array.from({ length: count }, (_, index) => ({
    id: `f${index + 1}`,
    relativePath: `Διακοπές/${longName(index)}`,
    size: 1,
  }));
  const host = await startHostDouble(context, backend, { files });
  await page.bringToFront();
  await page.goto(backend.pageUrl(host.link));
  await page.waitForSelector('.file', { timeout: LIST_MS });
  await page.check('#select-all');
  assert.equal(await page.textContent('#download-selected'), `DOWNLOAD (${count})`);
  assert.equal((await drawnNames(page))[0], files[0].relativePath);
  await page.waitForFunction(
    (last) => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      return [...document.querySelectorAll('.file-name')].at(-1)?.textContent === last;
    },
    files.at(-1).relativePath,
    { timeout: LIST_MS, polling: 100 },
  );
});

// Names that wrap at phone width make cards of many heights: walking the list down and up, the
// drawn cards follow each other without gaps or overlaps, every card is drawn on the way, and
// what is in view moves only as far as the page was scrolled.
test('cards of different heights are drawn in order and stay put while scrolled', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend, { viewport: { width: 360, height: 640 } });
  const count = 1000;
  const files = Array.from({ length: count }, (_, index) => ({
    id: `f${index}`,
    relativePath: `${'long name '.repeat(index % 17)}${index}.txt`,
    size: 1,
  }));
  const host = await startHostDouble(context, backend, { files });
  await page.bringToFront();
  await page.goto(backend.pageUrl(host.link));
  await page.waitForSelector('.file', { timeout: LIST_MS });
  // The page's policy refuses a style element; a rule added to its own sheet is allowed.
  await page.evaluate(() => {
    const sheet = document.styleSheets[0];
    sheet.insertRule('.file-name { white-space: normal; overflow-wrap: anywhere; }', sheet.cssRules.length);
  });

  const problems = await page.evaluate(async (total) => {
    const STEP_PX = 1500;
    const UP_STEP_PX = 300;
    const MOST_STEPS = 2000;
    const frames = () =>
      new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const found = [];
    const seen = new Set();
    const drawn = () =>
      [...document.querySelectorAll('.file')].map((item) => ({
        index: Number(item.dataset.id.slice(1)),
        rect: item.getBoundingClientRect(),
      }));
    const inView = () => drawn().find(({ rect }) => rect.bottom > 0 && rect.top < innerHeight);
    const look = (where) => {
      const cards = drawn();
      cards.forEach(({ index }) => seen.add(index));
      if (!inView()) found.push(`${where}: nothing in view`);
      for (let at = 1; at < cards.length; at += 1) {
        if (cards[at].index !== cards[at - 1].index + 1) found.push(`${where}: ${cards[at].index} out of order`);
        if (cards[at].rect.top < cards[at - 1].rect.bottom) found.push(`${where}: ${cards[at].index} overlaps`);
      }
    };
    const bottom = () => scrollY + innerHeight >= document.documentElement.scrollHeight - 1;
    await frames();

    // From the middle, where no card was measured yet, up: the card in view stays put.
    scrollTo(0, document.documentElement.scrollHeight / 2);
    await frames();
    for (let step = 0; step < MOST_STEPS && scrollY > 0; step += 1) {
      const card = inView();
      if (!card) {
        const cards = drawn();
        const range = `${cards[0]?.index}..${cards.at(-1)?.index}`;
        found.push(`up ${step}: nothing in view at ${scrollY}, cards ${range} drawn`);
        break;
      }
      const moveBy = Math.min(UP_STEP_PX, scrollY);
      scrollBy(0, -moveBy);
      await frames();
      look(`up ${step}`);
      const now = drawn().find(({ index }) => index === card.index);
      if (now && Math.abs(now.rect.top - (card.rect.top + moveBy)) > 1) {
        found.push(`up ${step}: card ${card.index} moved ${now.rect.top - card.rect.top} px`);
      }
    }
    if (!seen.has(0)) found.push('the first card was never drawn');

    for (let step = 0; step < MOST_STEPS && !bottom(); step += 1) {
      scrollBy(0, STEP_PX);
      await frames();
      look(`down ${step}`);
    }
    if (!seen.has(total - 1)) found.push('the last card was never drawn');
    if (seen.size !== total) found.push(`${total - seen.size} cards never drawn`);
    return found;
  }, count);
  assert.deepEqual(problems.slice(0, 10), []);
});
