// The page words sizes, durations and progress as the application's session screen does.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { escapeText, formatDuration, formatSize, progressDetails } from '../../web/join/format.js';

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

test('progress lines: measured, just started, paused, and an empty file', () => {
  const start = 1_000_000;
  const running = { startTime: start, progress: 0.25, paused: false, pauseStart: null, pausedTotal: 0 };
  assert.deepEqual(progressDetails(10485760, running, start + 4000), [
    '2.5 MB downloaded · 7.5 MB remaining',
    '640.0 KB/s · 4s elapsed · 12s left',
  ]);
  assert.deepEqual(progressDetails(10485760, { ...running, progress: 0 }, start), [
    '0 B downloaded · 10.0 MB remaining',
    'calculating… · 0s elapsed · calculating… left',
  ]);
  // Paused after 4 s of an earlier 10 s pause: the clock stands still and the pause is not counted.
  const paused = { ...running, paused: true, pauseStart: start + 14000, pausedTotal: 10000 };
  assert.deepEqual(progressDetails(10485760, paused, start + 60000), [
    '2.5 MB downloaded · 7.5 MB remaining',
    '640.0 KB/s · 4s elapsed · paused',
  ]);
  assert.deepEqual(progressDetails(0, { ...running, progress: 1 }, start + 500), [
    '0 B downloaded · 0 B remaining',
    'calculating… · 0s elapsed · calculating… left',
  ]);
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
