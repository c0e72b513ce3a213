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

// The server sends a file's row as its name and detail; the page builds its controls and its
// URL, which must reach the same file whatever the name holds.
test('every file row gets its controls and a URL that fetches its file', async (t) => {
  const names = ['a b+c&d#e.txt', 'Ünïcode ✓.txt', "it's (1)!~*.txt", '<tag> "q" %20.txt'];
  const root = makeTree(t, Object.fromEntries(names.map((name) => [name, `${name} content`])));
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.goto(host.url);
  const rows = await page.evaluate(async () =>
    Promise.all(
      Array.from(document.querySelectorAll('.entry.file'), async (row) => ({
        name: row.dataset.name,
        label: row.querySelector('.select-file').getAttribute('aria-label'),
        title: row.querySelector('.file-name').title,
        shown: row.querySelector('.file-name').textContent,
        detail: row.querySelector('.file-detail').textContent,
        button: row.querySelector('.download-button').textContent,
        hidden: [row.querySelector('.progress').hidden, row.querySelector('.stats').hidden],
        fetched: await (await fetch(row.dataset.url)).text(),
      })),
    ),
  );
  assert.deepEqual(rows.map((row) => row.name).sort(), [...names].sort());
  for (const row of rows) {
    assert.equal(row.label, `Select ${row.name}`);
    assert.equal(row.title, row.name);
    assert.equal(row.shown, row.name);
    assert.match(row.detail, /^\d+ B · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(row.button, 'Download');
    assert.deepEqual(row.hidden, [true, true]);
    assert.equal(row.fetched, `${row.name} content`);
  }
});
