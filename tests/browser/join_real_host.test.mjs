// The join page against the real host: the link printed by `tavilo-share send`, opened in
// Chromium on the page the local backend serves, downloads the share byte-exact, lists a share
// whose list takes many messages, fails a file the host can no longer serve, joins again and
// resumes when the host was held up, and serves the next guest after the first one left.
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
// The page counts a host that sends heartbeats as gone after 4 s of silence; room for a busy
// machine. The host stays held up a while after that, while the page tries to join again.
const NOTICE_MS = 15000;
const HELD_AFTER_NOTICE_MS = 4000;
const REJOIN_MS = 60000;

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

// Records what the page's data channels carry: the texts sent (window.sentTexts) and received
// (window.receivedTexts), and the file bytes of the frames received (window.frameFileBytes).
function channelRecorder() {
  window.sentTexts = [];
  window.receivedTexts = [];
  window.frameFileBytes = 0;
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function recordedSend(data) {
    if (typeof data === 'string') window.sentTexts.push(data);
    return send.call(this, data);
  };
  const announced = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'ondatachannel');
  Object.defineProperty(RTCPeerConnection.prototype, 'ondatachannel', {
    configurable: true,
    get() {
      return announced.get.call(this);
    },
    set(handler) {
      const recorded = (event) => {
        event.channel.addEventListener('message', ({ data }) => {
          if (typeof data === 'string') window.receivedTexts.push(data);
          else window.frameFileBytes += data.byteLength - 1 - new Uint8Array(data)[0];
        });
        return handler.call(this, event);
      };
      announced.set.call(this, handler ? recorded : handler);
    },
  });
}

// Debian's Chromium, as the page describes it to the host.
const DEVICE = 'Chromium on Linux';

// The lines the sender prints about its guests, as they come.
function collectGuestLines(sender) {
  const lines = [];
  sender.lines.on('line', (line) => {
    if (/^Guest \d+/.test(line)) lines.push(line);
  });
  return lines;
}

async function waitFor(condition) {
  const until = Date.now() + JOIN_MS;
  while (!condition() && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50));
}

const controlTexts = (texts, type) =>
  texts
    .filter((text) => text.startsWith('{'))
    .map((text) => JSON.parse(text))
    .filter((message) => message.type === type);

test('a host held up mid-download is joined again and the file resumes byte-exact', async (t) => {
  const size = 64 * MiB;
  const content = randomContent(size);
  const root = makeTree(t, { 'big.bin': content });
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root]);
  const guestLines = collectGuestLines(sender);
  const { context, page } = await openJoinBrowser(t, backend);
  await context.addInitScript(channelRecorder);
  await page.goto(backend.pageUrl(sender.link));
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  await page.locator('.file-action').first().click();
  await page.waitForFunction((least) => window.frameFileBytes >= least, size / 8, {
    timeout: TRANSFER_MS,
  });

  // Nothing comes from a stopped host, not even its heartbeat: the page gives it up and
  // answers its next offer, which the host takes once it runs again.
  sender.signal('SIGSTOP');
  let held = true;
  t.after(() => held && sender.signal('SIGCONT'));
  await page.waitForSelector('#state-title:has-text("Connection interrupted")', {
    timeout: NOTICE_MS,
  });
  const heldFor = Date.now();
  await page.waitForTimeout(HELD_AFTER_NOTICE_MS);
  sender.signal('SIGCONT');
  held = false;
  await page.waitForSelector('#state-title:has-text("Direct connection established")', {
    timeout: REJOIN_MS,
  });
  console.log(`connected again ${Date.now() - heldFor} ms after the page noticed the silence, ` +
    `${HELD_AFTER_NOTICE_MS} ms of which the host was still stopped`);

  await page.waitForFunction(() => window.savedFiles.some((f) => f.name === 'big.bin' && f.closed), null, {
    timeout: TRANSFER_MS,
  });
  assert.equal(await page.evaluate(() => window.savedDigest('big.bin')), sha256(content));
  const requests = controlTexts(await page.evaluate(() => window.sentTexts), 'requestFile');
  assert.equal(requests.length, 2);
  const offset = requests[1].offset;
  assert.ok(offset >= size / 8 && offset < size, `asked again from ${offset}`);
  const starts = controlTexts(await page.evaluate(() => window.receivedTexts), 'fileStart');
  assert.deepEqual(starts.map((start) => start.offset), [undefined, offset]);
  // What arrived before the host stopped was not sent again.
  assert.equal(await page.evaluate(() => window.frameFileBytes), size);
  const saved = await page.evaluate(() =>
    window.savedFiles.map(({ name, truncations }) => ({ name, truncations })),
  );
  assert.deepEqual(saved, [{ name: 'big.bin', truncations: 0 }]);
  // The host knew the guest that came back by its greeting.
  assert.equal(guestLines.at(-1), `Guest 1 (${DEVICE}) connected`, guestLines.join(' | '));
});

test('the link serves the next guest once the first one has left', async (t) => {
  const root = makeTree(t, { 'a.txt': 'first\n' });
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root]);
  const guestLines = collectGuestLines(sender);
  const { context, page } = await openJoinBrowser(t, backend);
  for (const guest of ['first', 'second']) {
    const tab = guest === 'first' ? page : await context.newPage();
    await tab.goto(backend.pageUrl(sender.link));
    await tab.waitForSelector('.file', { timeout: JOIN_MS });
    await tab.locator('.file-action').first().click();
    await tab.waitForFunction(() => window.savedFiles.some((f) => f.closed), null, { timeout: TRANSFER_MS });
    assert.equal(await tab.evaluate(() => window.savedDigest('a.txt')), sha256(Buffer.from('first\n')), guest);
    await tab.close();
  }
  // Two guests, each named by its greeting once it came (the line of a connection may come
  // before it).
  await waitFor(() => guestLines.length === 4);
  const connected = (number) => new RegExp(`^Guest ${number}( \\(${DEVICE}\\))? connected$`);
  const left = (number) => new RegExp(`^Guest ${number} \\(${DEVICE}\\) left\\b`);
  assert.equal(guestLines.length, 4, guestLines.join(' | '));
  assert.match(guestLines[0], connected(1));
  assert.match(guestLines[1], left(1));
  assert.match(guestLines[2], connected(2));
  assert.match(guestLines[3], left(2));
});
