import assert from 'node:assert/strict';
import { test } from 'node:test';
import { makeTree, openBrowser, startHost } from './support.mjs';

test('selecting files drives the select-all box and the selected-download button', async (t) => {
  const root = makeTree(t, { 'one.txt': '1', 'two.txt': '22', 'three.txt': '333', 'sub/': '' });
  const host = await startHost(t, [root]);
  const { page } = await openBrowser(t);
  await page.goto(host.url);

  const selectAll = page.locator('#select-all');
  const button = page.locator('#download-selected');
  const state = async () => ({
    label: (await button.textContent()).trim(),
    disabled: await button.isDisabled(),
    all: await selectAll.isChecked(),
    mixed: await selectAll.evaluate((box) => box.indeterminate),
  });

  assert.deepEqual(await state(), {
    label: 'Download selected',
    disabled: true,
    all: false,
    mixed: false,
  });
  await page.check('[aria-label="Select one.txt"]');
  await page.check('[aria-label="Select three.txt"]');
  assert.deepEqual(await state(), {
    label: 'Download selected (2)',
    disabled: false,
    all: false,
    mixed: true,
  });
  await page.check('[aria-label="Select two.txt"]');
  assert.deepEqual(await state(), {
    label: 'Download selected (3)',
    disabled: false,
    all: true,
    mixed: false,
  });
  await selectAll.uncheck();
  assert.deepEqual(await state(), {
    label: 'Download selected',
    disabled: true,
    all: false,
    mixed: false,
  });
  await selectAll.check();
  assert.equal(await page.locator('.select-file:checked').count(), 3);
  assert.equal((await button.textContent()).trim(), 'Download selected (3)');
});
