// The join page's guest session against a host that pages its file list, fails files, lies
// about sizes and stops sending: the session is driven through a data channel double.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { GuestSession } from '../../web/join/guest_session.js';

const STALL_MS = 60000;
const CHECK_STEP_MS = 1000;
const GONE = 'This file is no longer available on the host.';
const UNREADABLE = 'The host could not read this file.';
const SIZE_CHANGED =
  'The host announced a different size for this file than its file list; the download was stopped.';
const TOO_MUCH = "The host sent more data than the file's size; the download was stopped.";
const INCOMPLETE = 'The transfer ended before the complete file arrived.';
const STALLED = 'Nothing arrived from the host for 60 seconds; the download was stopped.';
const RESUMED_ELSEWHERE =
  'The host went on with this file from another place than the one asked for; the download was stopped.';
const CLOSED = 'The session was closed.';
const READY = 'taviloshare-ready-v1';
const HEARTBEAT = JSON.stringify({ type: 'heartbeat' });
const HEARTBEAT_MS = 1000;
const SILENCE_MS = 4000;

const entry = (number, size = number) => ({
  id: `f${number}`,
  name: `n${number}.bin`,
  relativePath: `d/n${number}.bin`,
  size,
});
const entries = (from, count) => Array.from({ length: count }, (_, index) => entry(from + index));

// An open channel double handed to the session; host(message) delivers a host's message (an
// object as JSON, a Uint8Array as a frame) on it, `sent` holds what the guest sent on it.
function openChannel(session) {
  const sent = [];
  const channel = {
    readyState: 'open',
    send: (text) => sent.push(text),
    close() {
      channel.readyState = 'closed';
    },
  };
  session.attachChannel(channel);
  const host = (message) =>
    channel.onmessage({
      data: message instanceof Uint8Array ? message.slice().buffer : JSON.stringify(message),
    });
  return { channel, sent, host };
}

// A session on an open channel double; `lists` collects every published file list.
function joined(t, options = {}) {
  const session = new GuestSession({ expiresAt: Date.now() + 86400000, ...options });
  const lists = [];
  session.addEventListener('files', ({ detail }) => lists.push(detail));
  t.after(() => session.close());
  return { session, lists, ...openChannel(session) };
}

function frame(id, length) {
  const idBytes = new TextEncoder().encode(id);
  const bytes = new Uint8Array(1 + idBytes.length + length).fill(7);
  bytes[0] = idBytes.length;
  bytes.set(idBytes, 1);
  return bytes;
}

// A download into a recording sink; `outcome` settles with the error's message or "done".
function download(session, file) {
  const sink = { bytes: 0, truncated: 0, closed: false, aborted: false };
  sink.write = (chunk) => {
    sink.bytes += chunk.length;
  };
  sink.truncate = () => {
    sink.bytes = 0;
    sink.truncated += 1;
  };
  sink.close = async () => {
    sink.closed = true;
  };
  sink.abort = () => {
    sink.aborted = true;
  };
  const outcome = session.download(file, sink).then(
    () => 'done',
    (error) => error.message,
  );
  return { sink, outcome };
}

const settledYet = (promise) =>
  Promise.race([promise, new Promise((resolve) => setImmediate(() => resolve('pending')))]);

test('the ready text goes once, also when an open channel still reports its opening', (t) => {
  const { channel, sent } = joined(t);
  channel.onopen();
  assert.deepEqual(sent, [READY, HEARTBEAT]);
});

test('a file list in pages is published once, whole and in order', (t) => {
  const { session, host, lists } = joined(t);
  host({ type: 'manifest', files: entries(0, 2), total: 5 });
  host({ type: 'manifestPart', offset: 2, files: entries(2, 2) });
  assert.equal(lists.length, 0, 'nothing before the last page');
  assert.deepEqual(session.files, []);
  host({ type: 'manifestPart', offset: 4, files: [{ ...entry(4), extra: 1 }] });
  assert.deepEqual(lists, [entries(0, 5)]);
  assert.deepEqual(session.files, entries(0, 5));

  // A list that fits one message comes as before; a "total" equal to it completes at once.
  host({ type: 'manifest', files: entries(10, 2) });
  host({ type: 'manifest', files: entries(20, 3), total: 3 });
  assert.deepEqual(lists.slice(1), [entries(10, 2), entries(20, 3)]);

  // A new paged list replaces one still arriving; the old one's pages no longer fit.
  host({ type: 'manifest', files: entries(30, 1), total: 9 });
  host({ type: 'manifest', files: entries(40, 1), total: 2 });
  const second = { ...entry(31), id: 'f41' };
  host({ type: 'manifestPart', offset: 1, files: [second] });
  assert.deepEqual(lists.at(-1), [entry(40), second]);
});

test('a paged list that goes wrong is dropped and the files stay as they were', async (t) => {
  const cases = [
    ['a page at the wrong offset', [{ type: 'manifestPart', offset: 3, files: entries(2, 2) }]],
    ['a page that repeats one', [{ type: 'manifestPart', offset: 0, files: entries(0, 2) }]],
    ['more entries than announced', [{ type: 'manifestPart', offset: 2, files: entries(2, 3) }]],
    [
      'a malformed entry',
      [{ type: 'manifestPart', offset: 2, files: [entry(2), { ...entry(3), size: -1 }] }],
    ],
    ['a page without files', [{ type: 'manifestPart', offset: 2 }]],
    [
      'an id used twice',
      [{ type: 'manifestPart', offset: 2, files: [entry(2), { ...entry(3), id: 'f0' }] }],
    ],
  ];
  for (const [what, pages] of cases) {
    await t.test(what, (t) => {
      const { session, host, lists } = joined(t);
      host({ type: 'manifest', files: entries(90, 1) });
      host({ type: 'manifest', files: entries(0, 2), total: 4 });
      for (const page of pages) host(page);
      // Pages that would have completed the list are ignored once it was dropped.
      host({ type: 'manifestPart', offset: 2, files: entries(2, 2) });
      assert.deepEqual(lists, [entries(90, 1)]);
      assert.deepEqual(session.files, entries(90, 1));
    });
  }
  const firstPages = [
    ['a total below the first page', { files: entries(0, 3), total: 2 }],
    ['a total above a million', { files: entries(0, 2), total: 1000001 }],
    ['a total that is not a whole number', { files: entries(0, 2), total: 4.5 }],
    ['a total given as text', { files: entries(0, 2), total: '4' }],
    ['a malformed first page', { files: [entry(0), { id: 'f1' }], total: 4 }],
  ];
  for (const [what, first] of firstPages) {
    await t.test(what, (t) => {
      const { host, lists } = joined(t);
      host({ type: 'manifest', ...first });
      host({ type: 'manifestPart', offset: 2, files: entries(2, 2) });
      assert.deepEqual(lists, []);
    });
  }
  await t.test('a page with no list under way', (t) => {
    const { host, lists } = joined(t);
    host({ type: 'manifestPart', offset: 0, files: entries(0, 2) });
    assert.deepEqual(lists, []);
  });
});

test('a host that fails, lies about the size or sends too much fails that download only', async (t) => {
  const cases = [
    ['a file gone before it started', [{ type: 'fileError', id: 'f1', reason: 'notFound' }], GONE],
    [
      'a read error after some data',
      [
        { type: 'fileStart', id: 'f1', size: 100 },
        frame('f1', 40),
        { type: 'fileError', id: 'f1', reason: 'unreadable', detail: 'Input/output error' },
      ],
      'The host could not read this file (Input/output error).',
    ],
    ['a read error without detail', [{ type: 'fileError', id: 'f1', reason: 'unreadable' }], UNREADABLE],
    [
      'an unknown reason counts as unreadable',
      [{ type: 'fileError', id: 'f1', reason: 'eaten', detail: 'by a grue' }],
      'The host could not read this file (by a grue).',
    ],
    [
      'a detail that would disguise itself, and a long one',
      [{ type: 'fileError', id: 'f1', reason: 'unreadable', detail: `a\u202Eb\nc${'x'.repeat(300)}` }],
      `The host could not read this file (a\\u202eb\\x0ac${'x'.repeat(195)}).`,
    ],
    ['a different size announced', [{ type: 'fileStart', id: 'f1', size: 104857600 }], SIZE_CHANGED],
    [
      'more bytes than the size',
      [{ type: 'fileStart', id: 'f1', size: 100 }, frame('f1', 60), frame('f1', 60)],
      TOO_MUCH,
    ],
    [
      'an end before all the bytes',
      [{ type: 'fileStart', id: 'f1', size: 100 }, frame('f1', 60), { type: 'fileEnd', id: 'f1' }],
      INCOMPLETE,
    ],
  ];
  for (const [what, messages, sentence] of cases) {
    await t.test(what, async (t) => {
      const { session, host } = joined(t);
      const failing = download(session, entry(1, 100));
      const other = download(session, entry(2, 50));
      host({ type: 'fileStart', id: 'f2', size: 50 });
      host(frame('f2', 20));
      for (const message of messages) host(message);
      host(frame('f2', 30));
      host({ type: 'fileEnd', id: 'f2' });
      assert.equal(await failing.outcome, sentence);
      assert.equal(failing.sink.aborted, true);
      assert.equal(failing.sink.closed, false);
      assert.equal(await other.outcome, 'done');
      assert.deepEqual([other.sink.bytes, other.sink.closed], [50, true]);
    });
  }
});

test('after a file error the file can be asked for again; a refused one waits for its end', async (t) => {
  const { session, host, sent } = joined(t);
  const first = download(session, entry(1, 10));
  host({ type: 'fileError', id: 'f1', reason: 'notFound' });
  assert.equal(await first.outcome, GONE);
  assert.equal(session.isBusy('f1'), false);
  const again = download(session, entry(1, 10));
  host({ type: 'fileStart', id: 'f1', size: 10 });
  host(frame('f1', 10));
  host({ type: 'fileEnd', id: 'f1' });
  assert.equal(await again.outcome, 'done');
  assert.equal(sent.filter((text) => text.includes('requestFile')).length, 2);

  // The host keeps sending the file it announced wrongly: its frames are dropped until its end.
  const wrong = download(session, entry(2, 10));
  host({ type: 'fileStart', id: 'f2', size: 20 });
  assert.equal(await wrong.outcome, SIZE_CHANGED);
  host(frame('f2', 20));
  assert.equal(session.isBusy('f2'), true);
  host({ type: 'fileEnd', id: 'f2' });
  assert.equal(session.isBusy('f2'), false);
  assert.equal(wrong.sink.bytes, 0);
});

test('a download that receives nothing for 60 seconds fails, unless it is paused', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'], now: 1000000 });
  const advance = (ms) => {
    for (let passed = 0; passed < ms; passed += CHECK_STEP_MS) t.mock.timers.tick(CHECK_STEP_MS);
  };
  const { session, host, channel, sent } = joined(t);

  // Started, 10 bytes, then nothing.
  const stalled = download(session, entry(1, 1000));
  host({ type: 'fileStart', id: 'f1', size: 1000 });
  host(frame('f1', 10));
  // Not started while the host sends another file: the host is busy, not gone.
  const queued = download(session, entry(2, 10));
  const busy = download(session, entry(3, 61440 * 80));
  host({ type: 'fileStart', id: 'f3', size: 61440 * 80 });
  for (let sent = 0; sent < 70; sent += 1) {
    advance(CHECK_STEP_MS);
    host(frame('f3', 61440));
  }
  assert.equal(await stalled.outcome, STALLED);
  assert.equal(session.isBusy('f1'), true, 'until the host ends it or falls silent again');
  assert.equal(await settledYet(queued.outcome), 'pending');
  assert.equal(await settledYet(busy.outcome), 'pending');

  // Paused by the person: the clock stands still; resumed, it runs from the resume.
  session.setPaused('f3', 'userPaused', true);
  advance(2 * STALL_MS);
  assert.equal(await queued.outcome, STALLED, 'nothing arrived for any download');
  assert.equal(await settledYet(busy.outcome), 'pending');
  session.setPaused('f3', 'userPaused', false);
  advance(STALL_MS - 2 * CHECK_STEP_MS);
  assert.equal(await settledYet(busy.outcome), 'pending');
  advance(2 * CHECK_STEP_MS);
  assert.equal(await busy.outcome, STALLED);
  assert.equal(sent.filter((text) => text.includes('resumeFile')).length, 1);

  // A closed channel holds the clock too: nothing can arrive on it.
  const cut = download(session, entry(4, 10));
  channel.readyState = 'closed';
  advance(2 * STALL_MS);
  assert.equal(await settledYet(cut.outcome), 'pending');
  channel.readyState = 'open';

  // The stopped downloads the host never ended are forgotten after another silence.
  advance(STALL_MS);
  assert.deepEqual(['f1', 'f2', 'f3'].map((id) => session.isBusy(id)), [false, false, false]);
  assert.equal(await cut.outcome, STALLED);
});

test('a download stopped before it started is forgotten while other files flow', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'], now: 1000000 });
  const advance = (ms) => {
    for (let passed = 0; passed < ms; passed += CHECK_STEP_MS) t.mock.timers.tick(CHECK_STEP_MS);
  };
  const { session, host } = joined(t);
  const unanswered = download(session, entry(1, 10));
  advance(STALL_MS);
  assert.equal(await unanswered.outcome, STALLED);
  const flowing = download(session, entry(2, 61440 * 100));
  host({ type: 'fileStart', id: 'f2', size: 61440 * 100 });
  for (let second = 0; second <= STALL_MS / CHECK_STEP_MS; second += 1) {
    advance(CHECK_STEP_MS);
    host(frame('f2', 61440));
  }
  assert.equal(session.isBusy('f1'), false, 'the file can be asked for again');
  assert.equal(await settledYet(flowing.outcome), 'pending');
});

// Mocked timers and clock; the returned advance(ms) moves them on in quarter-second steps.
function clock(t) {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'], now: 1000000 });
  return (ms) => {
    for (let passed = 0; passed < ms; passed += 250) t.mock.timers.tick(250);
  };
}

// What the guest sent on a channel, heartbeats left out, JSON opened.
const messages = (sent) =>
  sent
    .filter((text) => text !== HEARTBEAT)
    .map((text) => (text === READY ? text : JSON.parse(text)));

test('a host that sent a heartbeat and then nothing is lost within 5 s; others are not', async (t) => {
  // [what, the host sends a heartbeat first, what it sends every 2 s after, when it is lost]
  const cases = [
    ['silent after its heartbeat', true, null, [SILENCE_MS, SILENCE_MS + HEARTBEAT_MS]],
    ['frames after its heartbeat', true, (host) => host(frame('f9', 10)), null],
    ['control texts after its heartbeat', true, (host) => host({ type: 'fileEnd', id: 'f9' }), null],
    ['a host that never sends a heartbeat', false, null, null],
  ];
  for (const [what, beats, feed, lostWithin] of cases) {
    await t.test(what, (t) => {
      const advance = clock(t);
      const { session, host, sent, channel } = joined(t);
      const start = Date.now();
      let lostAfter = null;
      session.addEventListener('lost', () => {
        lostAfter = Date.now() - start;
      });
      if (beats) host({ type: 'heartbeat' });
      for (let elapsed = 250; elapsed <= 60000 && lostAfter === null; elapsed += 250) {
        advance(250);
        if (feed && elapsed % 2000 === 0) feed(host);
      }
      const heartbeats = sent.length - messages(sent).length;
      if (lostWithin) {
        assert.ok(lostAfter >= lostWithin[0] && lostAfter <= lostWithin[1], `lost after ${lostAfter} ms`);
        assert.equal(session.state, 'reconnecting');
        assert.equal(channel.readyState, 'closed');
        assert.ok(heartbeats >= 3, `${heartbeats} heartbeats sent`);
      } else {
        assert.equal(lostAfter, null);
        assert.equal(session.state, 'connected');
        assert.ok(heartbeats >= 59, `${heartbeats} heartbeats sent`);
      }
    });
  }
});

test('a page that was not running (a frozen tab) does not take that time for the host\'s silence', (t) => {
  const advance = clock(t);
  const { session, host } = joined(t);
  host({ type: 'heartbeat' });
  advance(1000);
  t.mock.timers.setTime(Date.now() + 30000);
  advance(SILENCE_MS - 1000);
  assert.equal(session.state, 'connected');
  advance(2000);
  assert.equal(session.state, 'reconnecting');
});

test('after a lost channel each download is asked for again from the bytes it holds', async (t) => {
  const greeting = { guestId: 'g1', device: 'Node on Linux' };
  const { session, host, channel } = joined(t, { greeting });
  const resumed = download(session, entry(1, 100));
  const startedOver = download(session, entry(2, 100));
  const refused = download(session, entry(3, 10));
  const misplaced = download(session, entry(4, 10));
  host({ type: 'fileStart', id: 'f1', size: 100 });
  host(frame('f1', 40));
  host({ type: 'fileStart', id: 'f2', size: 100 });
  host(frame('f2', 30));
  session.setPaused('f2', 'userPaused', true);
  host({ type: 'fileStart', id: 'f3', size: 20 });
  assert.equal(await refused.outcome, SIZE_CHANGED);

  channel.onclose();
  assert.equal(session.state, 'reconnecting');
  // What the old channel still delivers is another connection's: it is not counted.
  host(frame('f1', 10));
  const askedMeanwhile = download(session, entry(5, 10));
  assert.equal(await settledYet(askedMeanwhile.outcome), 'pending');

  const next = openChannel(session);
  assert.equal(session.state, 'connected');
  assert.deepEqual(messages(next.sent), [
    READY,
    { type: 'hello', ...greeting },
    { type: 'requestFile', id: 'f1', offset: 40 },
    { type: 'requestFile', id: 'f2', offset: 30 },
    { type: 'pauseFile', id: 'f2' },
    { type: 'requestFile', id: 'f4' },
    { type: 'requestFile', id: 'f5' },
  ]);
  assert.equal(session.isBusy('f3'), false, 'its end would have come on the old channel');

  // The host goes on from the offset: nothing is written twice.
  next.host({ type: 'fileStart', id: 'f1', size: 100, offset: 40 });
  next.host(frame('f1', 60));
  next.host({ type: 'fileEnd', id: 'f1' });
  assert.equal(await resumed.outcome, 'done');
  assert.deepEqual([resumed.sink.bytes, resumed.sink.truncated], [100, 0]);

  // A host that does not resume sends from the start: the file starts over.
  next.host({ type: 'fileStart', id: 'f2', size: 100 });
  assert.deepEqual([startedOver.sink.bytes, startedOver.sink.truncated], [0, 1]);
  next.host(frame('f2', 100));
  next.host({ type: 'fileEnd', id: 'f2' });
  assert.equal(await startedOver.outcome, 'done');
  assert.equal(startedOver.sink.bytes, 100);

  // An offset that was not asked for cannot be put together with what is held.
  next.host({ type: 'fileStart', id: 'f4', size: 10, offset: 5 });
  assert.equal(await misplaced.outcome, RESUMED_ELSEWHERE);

  next.host({ type: 'fileStart', id: 'f5', size: 10 });
  next.host(frame('f5', 10));
  next.host({ type: 'fileEnd', id: 'f5' });
  assert.equal(await askedMeanwhile.outcome, 'done');
});

test('a download whose bytes all arrived before the loss asks for its end at its size', async (t) => {
  const { session, host, channel } = joined(t);
  const whole = download(session, entry(1, 50));
  host({ type: 'fileStart', id: 'f1', size: 50 });
  host(frame('f1', 50));
  channel.onclose();
  const next = openChannel(session);
  assert.deepEqual(messages(next.sent).slice(1), [{ type: 'requestFile', id: 'f1', offset: 50 }]);
  next.host({ type: 'fileStart', id: 'f1', size: 50, offset: 50 });
  next.host({ type: 'fileEnd', id: 'f1' });
  assert.equal(await whole.outcome, 'done');
  assert.equal(whole.sink.bytes, 50);
});

test('the end of the share while reconnecting fails the waiting downloads', async (t) => {
  const { session, host, channel } = joined(t);
  const waiting = download(session, entry(1, 50));
  host({ type: 'fileStart', id: 'f1', size: 50 });
  host(frame('f1', 20));
  channel.onclose();
  session.endedByHost();
  assert.equal(await waiting.outcome, CLOSED);
  assert.equal(waiting.sink.aborted, true);
  assert.equal(await download(session, entry(2, 5)).outcome, CLOSED);
});
