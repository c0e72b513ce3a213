import assert from 'node:assert/strict';
import { test } from 'node:test';
import { makeTree, openBrowser, startHost } from './support.mjs';

// Names Chromium would decode from a plain filename parameter into other names (an RFC 2047
// encoded word to "evil.exe", percent escapes to "report.exe" and "pctA.txt"), with the name it
// saves each under: its own, but for "?", which Chromium allows in no file name.
const hostileNames = {
  '=?UTF-8?B?ZXZpbC5leGU=?=': '=_UTF-8_B_ZXZpbC5leGU=_=',
  'report%2Eexe': 'report%2Eexe',
  'pct%41.txt': 'pct%41.txt',
};

test('a download is saved under its real name, whatever it looks like encoded', async (t) => {
  const names = Object.keys(hostileNames);
  const root = makeTree(t, Object.fromEntries(names.map((name) => [name, `${name}\n`])));
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.goto(host.url);
  for (const name of names) {
    const url = await page.getAttribute(`.file[data-name="${name}"]`, 'data-url');
    const started = page.waitForEvent('download');
    // A plain link, so that the name comes from the server's header alone.
    await page.evaluate((href) => {
      const link = document.createElement('a');
      link.href = href;
      document.body.append(link);
      link.click();
      link.remove();
    }, url);
    const download = await started;
    assert.equal(download.suggestedFilename(), hostileNames[name]);
    await download.cancel();
  }
});
