// The join page when its connection is lost and when the share cannot take it: a host whose
// channel goes dark mid-download is noticed by its silence, joined again, and the file goes on
// from the bytes held (or starts over where the host or the save target cannot); a reload joins
// again without the password; a full share says so; a host of the first protocol version (no
// heartbeat, no offsets) still serves and is never dropped while idle.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { openJoinBrowser, startBackend, startHostDouble } from './join_support.mjs';
import { sha256 } from './support.mjs';

const MiB = 1048576;
const JOIN_MS = 60000;
// The host's silence (4 s), the first waits to join again, the handshake, and the rest of the
// file, on a machine busy with other tests.
const REJOIN_MS = 60000;
const TRANSFER_MS = 60000;
// Longer than the 4 s of silence after which a host that sends heartbeats counts as gone.
const IDLE_MS = 10000;
// How long an attempt to join again may take.
const ATTEMPT_MS = 15000;
const CONNECTED = 'Direct connection established';
const INTERRUPTED = 'Connection interrupted';
const FULL =
  'This Internet share is serving as many devices as it can at once; try again when one of them ' +
  'has finished.';
const GUEST_ID = /^[A-Za-z0-9_-]{22}$/;

const card = (page, id) => page.locator(`.file[data-id="${id}"]`);
const hostLog = (host) => host.page.evaluate(() => window.host.log());
const hostGuests = (host) => host.page.evaluate(() => window.host.guests());

async function openPage(page, backend, host) {
  await page.bringToFront();
  await page.goto(backend.pageUrl(host.link));
}

// Every title the page shows from now on, with when, in window.titles.
function recordTitles(page) {
  return page.evaluate(() => {
    const title = document.querySelector('#state-title');
    const note = () => window.titles.push({ title: title.textContent, at: Date.now() });
    window.titles = [];
    note();
    new MutationObserver(note).observe(title, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}

// The page's reads of its session record after the join (not its stream) go unanswered, the
// first `count` of them, as on a network that swallows requests.
// From now on, the next count reads of the record never get an answer. Installed once the page
// has joined, so that a first join slowed by a loaded machine is not caught by it.
async function hangRecordReads(page, count) {
  let reads = 0;
  await page.route(/\/sessions\/[^/]+\.json/, (route) => {
    const request = route.request();
    const read = request.method() === 'GET' && !request.headers().accept?.includes('event-stream');
    if (read && (reads += 1) <= count) return;
    route.continue();
  });
}

function withoutFileSystemAccess() {
  delete window.showSaveFilePicker;
  delete window.showDirectoryPicker;
}

const SIZE = 16 * MiB;
const CUT_AT = 6 * MiB;
// The file bytes of one full frame: the double goes dark at the first frame boundary after CUT_AT.
const FRAME_BYTES = 61440;

test('a host that falls silent mid-download is joined again and the file completes', async (t) => {
  // [what, the page has the file system pickers, the host resumes from an offset, the first
  // read of the record after the join never gets an answer]
  const cases = [
    ['resumed into its open file', true, true, false],
    ['started over by a host that does not resume', true, false, false],
    ['resumed in memory where the browser cannot write to disk', false, true, false],
    ['after an attempt whose request hung was given up', true, true, true],
  ];
  for (const [what, pickers, honourOffset, hangFirstRead] of cases) {
    await t.test(what, async (t) => {
      const backend = await startBackend(t);
      const { context, page } = await openJoinBrowser(t, backend, { pickers });
      // A browser without file system access, such as Firefox or Safari.
      if (!pickers) await context.addInitScript(withoutFileSystemAccess);
      const host = await startHostDouble(context, backend, {
        files: [{ id: 'f1', relativePath: 'big.bin', size: SIZE, frameDelayMs: 5, cutAfterBytes: CUT_AT }],
        honourOffset,
      });
      await openPage(page, backend, host);
      await page.waitForSelector('.file', { timeout: JOIN_MS });
      if (hangFirstRead) await hangRecordReads(page, 1);
      await recordTitles(page);
      const downloaded = pickers ? null : page.waitForEvent('download', { timeout: REJOIN_MS });
      await card(page, 'f1').locator('.file-action').click();

      let digest;
      if (pickers) {
        await page.waitForFunction(() => window.savedFiles.some((f) => f.closed), null, {
          timeout: REJOIN_MS,
        });
        digest = await page.evaluate(() => window.savedDigest('big.bin'));
        const saved = await page.evaluate(() =>
          window.savedFiles.map(({ name, size, closed, aborted, truncations }) => ({
            name,
            size,
            closed,
            aborted,
            truncations,
          })),
        );
        assert.deepEqual(saved, [
          { name: 'big.bin', size: SIZE, closed: true, aborted: false, truncations: honourOffset ? 0 : 1 },
        ]);
        assert.equal((await page.evaluate(() => window.pickerCalls)).length, 1, 'asked where once');
      } else {
        digest = sha256(readFileSync(await (await downloaded).path()));
      }
      assert.equal(digest, await host.digest('big.bin'));

      const shown = await page.evaluate(() => window.titles);
      const titles = shown.map(({ title }) => title);
      assert.ok(titles.includes(INTERRUPTED), titles.join(' | '));
      assert.equal(titles.at(-1), CONNECTED);
      const interrupted = shown.find(({ title }) => title === INTERRUPTED).at;
      const rejoinedAfter = shown.at(-1).at - interrupted;
      if (hangFirstRead) assert.ok(rejoinedAfter >= ATTEMPT_MS, `connected again after ${rejoinedAfter} ms`);
      const silentFrom = await host.page.evaluate(() => window.host.silentFrom('f1'));
      const requests = (await hostLog(host)).filter((entry) => entry.type === 'requestFile');
      assert.equal(requests.length, 2);
      assert.equal(requests[0].offset, undefined);
      const sent = await host.page.evaluate(() => window.host.sent('f1'));
      if (honourOffset) {
        // The page asks again from what it holds safely: on a busy machine some of what arrived
        // may still wait for its write, and only that is sent twice. The second request is
        // served exactly from there to the end.
        assert.ok(requests[1].offset > 0 && requests[1].offset < SIZE, `${requests[1].offset}`);
        const sentBeforeCut = sent - (SIZE - requests[1].offset);
        assert.ok(sentBeforeCut >= CUT_AT && sentBeforeCut < CUT_AT + FRAME_BYTES, `${sentBeforeCut}`);
      } else {
        // Served from the start again: the first connection's bytes and the whole file.
        const sentBeforeCut = sent - SIZE;
        assert.ok(sentBeforeCut >= CUT_AT && sentBeforeCut < CUT_AT + FRAME_BYTES, `${sentBeforeCut}`);
        assert.ok(requests[1].offset > 0 && requests[1].offset <= sentBeforeCut, `${requests[1].offset}`);
      }
      console.log(
        `${what}: a silent host noticed after ${interrupted - silentFrom} ms, connected again ` +
          `${rejoinedAfter} ms later; asked again from ${requests[1].offset} bytes; ` +
          `${sent} bytes sent in all`,
      );

      // The same guest came back, on the next generation's offer.
      const guests = await hostGuests(host);
      assert.deepEqual(
        guests.map(({ generation }) => generation),
        [1, 2],
      );
      assert.match(guests[0].hello.guestId, GUEST_ID);
      assert.equal(guests[1].hello.guestId, guests[0].hello.guestId);
      assert.match(guests[0].hello.device, / on Linux$/);
    });
  }
});

test('a share that ends while the page reconnects closes the session and fails the download', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const host = await startHostDouble(context, backend, {
    files: [{ id: 'f1', relativePath: 'big.bin', size: SIZE, frameDelayMs: 5, cutAfterBytes: CUT_AT }],
  });
  await openPage(page, backend, host);
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  // Every attempt to join again hangs: only the record's stream can tell the page the share ended.
  await hangRecordReads(page, Infinity);
  await card(page, 'f1').locator('.file-action').click();
  await page.waitForSelector(`#state-title:has-text("${INTERRUPTED}")`, { timeout: REJOIN_MS });

  await host.page.evaluate(() => window.host.stop());
  await page.waitForSelector('#state-title:has-text("Session closed")', { timeout: JOIN_MS });
  await page.waitForSelector('#failure-dialog[open]', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#failure-text'), 'The session was closed.');
  await page.waitForFunction(() => window.savedFiles.every((f) => f.aborted), null, { timeout: JOIN_MS });
});

test('a reload joins again as the same guest without asking for the password again', async (t) => {
  const password = 'correct horse';
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const host = await startHostDouble(context, backend, {
    files: [{ id: 'f1', relativePath: 'a.txt', size: 10 }],
    password,
  });
  await openPage(page, backend, host);
  await page.waitForSelector('#password-row:not([hidden])', { timeout: JOIN_MS });
  await page.fill('#password-field', password);
  await page.click('#connect-button');
  await page.waitForSelector('.file', { timeout: JOIN_MS });

  await page.reload();
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  assert.equal(await page.textContent('#state-title'), CONNECTED);
  assert.equal(await page.isHidden('#password-row'), true);
  const kept = await page.evaluate(() => JSON.stringify({ ...sessionStorage }));
  assert.ok(!kept.includes(password), 'the password itself is not kept');

  // A duplicated tab starts with a copy of the storage: it needs no password either, but it is
  // a guest of its own.
  const duplicate = await context.newPage();
  await duplicate.addInitScript((entries) => {
    for (const [name, value] of entries) sessionStorage.setItem(name, value);
  }, Object.entries(JSON.parse(kept)));
  await openPage(duplicate, backend, host);
  await duplicate.waitForSelector('.file', { timeout: JOIN_MS });

  // A new tab is asked.
  const other = await context.newPage();
  await openPage(other, backend, host);
  await other.waitForSelector('#password-row:not([hidden])', { timeout: JOIN_MS });
  assert.equal(await other.textContent('#state-title'), 'Password required');

  const ids = (await hostGuests(host)).map(({ hello }) => hello.guestId);
  assert.equal(ids.length, 3);
  assert.equal(ids[1], ids[0], 'the reloaded page is the same guest');
  assert.notEqual(ids[2], ids[0], 'the duplicated tab is another');
});

test('a share serving all the guests it can says so, and lets the next one in once one leaves', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const host = await startHostDouble(context, backend, {
    files: [{ id: 'f1', relativePath: 'a.txt', size: 10 }],
    mostGuests: 1,
  });
  await openPage(page, backend, host);
  await page.waitForSelector('.file', { timeout: JOIN_MS });

  const second = await context.newPage();
  await openPage(second, backend, host);
  await second.waitForSelector('#state-title:has-text("Unable to join this share")', { timeout: JOIN_MS });
  assert.equal(await second.textContent('#state-line'), FULL);

  await page.close();
  await host.page.waitForFunction(() => window.host.generation() === 2, null, { timeout: JOIN_MS });
  await second.bringToFront();
  await second.click('#connect-button');
  await second.waitForSelector('.file', { timeout: JOIN_MS });
  await second.locator('.file-action').click();
  await second.waitForFunction(() => window.savedFiles.some((f) => f.closed), null, {
    timeout: TRANSFER_MS,
  });
  assert.equal(await second.evaluate(() => window.savedDigest('a.txt')), await host.digest('a.txt'));
});

test('a host of the first version still serves, and is not dropped while idle', async (t) => {
  const backend = await startBackend(t);
  const { context, page } = await openJoinBrowser(t, backend);
  const host = await startHostDouble(context, backend, {
    files: [
      { id: 'f1', relativePath: 'one.bin', size: 3 * MiB },
      { id: 'f2', relativePath: 'two.bin', size: 2 * MiB },
    ],
    version: 1,
  });
  await openPage(page, backend, host);
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  await recordTitles(page);
  for (const [id, name] of [
    ['f1', 'one.bin'],
    ['f2', 'two.bin'],
  ]) {
    await card(page, id).locator('.file-action').click();
    await page.waitForFunction((file) => window.savedFiles.some((f) => f.name === file && f.closed), name, {
      timeout: TRANSFER_MS,
    });
    assert.equal(await page.evaluate((file) => window.savedDigest(file), name), await host.digest(name));
    if (id === 'f1') await page.waitForTimeout(IDLE_MS);
  }
  assert.deepEqual((await page.evaluate(() => window.titles)).map(({ title }) => title), [CONNECTED]);
  assert.equal((await hostGuests(host)).length, 1);
  const requests = (await hostLog(host)).filter((entry) => entry.type === 'requestFile');
  assert.deepEqual(
    requests.map(({ id, offset }) => [id, offset]),
    [
      ['f1', undefined],
      ['f2', undefined],
    ],
  );
});
