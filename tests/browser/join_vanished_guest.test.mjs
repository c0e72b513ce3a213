// A browser guest whose tab closes in the middle of a download: the sender shows the lost
// connection within seconds, not once the connection's consent checks give up (about 50 s).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openJoinBrowser, startBackend, startSend } from './join_support.mjs';
import { makeTree, randomContent } from './support.mjs';

const MiB = 1048576;
const JOIN_MS = 30000;
const TRANSFER_MS = 60000;
// Well under the consent checks' 50 s, with room for a machine busy with other tests.
const NOTICED_MS = 15000;
// The sender names each guest that leaves.
const isLostLine = (line) => /^Guest \d+( \(.*\))? left after /.test(line);

test('a browser guest whose tab closes mid-download is noticed by the sender at once', async (t) => {
  const root = makeTree(t, { 'big.bin': randomContent(256 * MiB) });
  const backend = await startBackend(t);
  const sender = await startSend(t, backend, [root]);
  const shown = [];
  sender.lines.on('line', (line) => shown.push({ line, at: Date.now() }));
  const { page } = await openJoinBrowser(t, backend);
  await page.goto(backend.pageUrl(sender.link));
  await page.waitForSelector('.file', { timeout: JOIN_MS });
  await page.locator('.file-action').first().click();
  await page.waitForFunction(
    () => {
      const percent = document.querySelector('.progress-percent')?.textContent;
      return percent !== undefined && percent !== '0.0%' && percent !== '100.0%';
    },
    null,
    { timeout: TRANSFER_MS },
  );

  const left = Date.now();
  await page.close();
  let lost;
  while (!lost && Date.now() < left + NOTICED_MS) {
    lost = shown.find(({ line, at }) => at >= left && isLostLine(line));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(lost, `the sender showed only: ${shown.map(({ line }) => line).join(' | ')}`);
  console.log(`sender showed "${lost.line}" ${lost.at - left} ms after the tab closed`);
});
