// The page words sizes, durations and progress as the application's session screen does.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  escapeText,
  formatDuration,
  formatSize,
  progressDetails,
  recordProgress,
  restartRate,
} from '../../web/join/format.js';

test('sizes and durations', () => {
  const sizes = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.0 GB'],
  ];
  for (const [bytes, text] of sizes) assert.equal(formatSize(bytes), text);
  const durations = [
    [0, '0s'],
    [59999, '59s'],
    [60000, '1m 0s'],
    [3599000, '59m 59s'],
    [3600000, '1h 0m'],
    [90061000, '25h 1m'],
  ];
  for (const [milliseconds, text] of durations) assert.equal(formatDuration(milliseconds), text);
});

test('progress lines: recent rate, estimates only when they can be made, completion', () => {
  const start = 1_000_000;
  const tenMiB = 10485760;
  // A download started at start that reported the fractions at the given seconds after it.
  const fed = (size, reports) => {
    const download = {
      startTime: start,
      progress: 0,
      paused: false,
      pauseStart: null,
      pausedTotal: 0,
    };
    restartRate(download, size, start);
    for (const [second, fraction] of reports) {
      recordProgress(download, size, fraction, start + second * 1000);
    }
    return download;
  };
  const paused = fed(tenMiB, [[1, 0.1], [2, 0.2], [3, 0.25]]);
  paused.paused = true;
  paused.pauseStart = start + 4000;
  recordProgress(paused, tenMiB, 0.3, start + 5000);

  const cases = [
    ['steady', tenMiB, fed(tenMiB, [[1, 0.1], [2, 0.2], [3, 0.3], [4, 0.4]]), 4000,
      ['4.0 MB downloaded · 6.0 MB remaining', '1.0 MB/s · 4s elapsed · 6s left']],
    ['recent rate after a speed-up', tenMiB,
      fed(tenMiB, [
        [1, 0.05], [2, 0.1], [3, 0.15], [4, 0.2], [5, 0.35], [6, 0.5], [7, 0.65], [8, 0.8],
      ]),
      8000, ['8.0 MB downloaded · 2.0 MB remaining', '1.3 MB/s · 8s elapsed · 2s left']],
    ['just started', tenMiB, fed(tenMiB, []), 0,
      ['0 B downloaded · 10.0 MB remaining', 'calculating… · 0s elapsed · calculating… left']],
    ['too soon to tell', tenMiB, fed(tenMiB, [[0.2, 0.5]]), 500,
      ['5.0 MB downloaded · 5.0 MB remaining', 'calculating… · 0s elapsed · calculating… left']],
    ['stalled', tenMiB, fed(tenMiB, [[1, 0.1], [2, 0.3]]), 11000,
      ['3.0 MB downloaded · 7.0 MB remaining', '279.3 KB/s · 11s elapsed · 26s left']],
    ['paused', tenMiB, paused, 60000,
      ['3.0 MB downloaded · 7.0 MB remaining', '0 B/s · 4s elapsed · paused']],
    ['complete tiny file', 11, fed(11, [[0.05, 1]]), 30000,
      ['11 B downloaded · 0 B remaining', '220 B/s · 0s elapsed · 0s left']],
    ['empty file', 0, fed(0, [[1, 1]]), 5000,
      ['0 B downloaded · 0 B remaining', 'calculating… · 1s elapsed · 0s left']],
  ];
  for (const [name, size, download, at, lines] of cases) {
    assert.deepEqual(progressDetails(size, download, start + at), lines, name);
  }
});

test("a peer's text shows what could disguise it as codes, as the application does", () => {
  const cases = [
    ['plain é 日本 😀', 'plain é 日本 😀'],
    ['tab\tnew line\n', 'tab\\x09new line\\x0a'],
    ['\x7f\x85', '\\x7f\\x85'],
    ['txt.\u202Eexe', 'txt.\\u202eexe'],
    ['a\u200Bb\u2028c\u2029d', 'a\\u200bb\\u2028c\\u2029d'],
    ['tag\u{E0001}', 'tag\\U000e0001'],
    ['lone \uD800 surrogate', 'lone \\ud800 surrogate'],
  ];
  for (const [text, shown] of cases) assert.equal(escapeText(text), shown, JSON.stringify(text));
});
