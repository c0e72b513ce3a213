'use strict';

(() => {
  // One range at a time per transfer, so a transfer holds at most this much in memory and can
  // pause, resume or retry from the last byte written.
  const RANGE_BYTES = 8388608;
  const HEARTBEAT_MS = 2000;

  const content = document.getElementById('content');

  // The server sends a file's row as its name and detail line only; the controls are the same
  // for every row and built here, which keeps a large folder's page a fraction of the size.
  // The URL is the folder's download prefix and the name as a query component, spelled as the
  // server spells it (a space as "+").
  function buildFileRows() {
    const prefix = content.querySelector('.selection-bar')?.dataset.download;
    if (prefix === undefined) return;
    const controls = document.getElementById('file-controls').content;
    for (const row of content.querySelectorAll('.entry.file')) {
      const name = row.firstElementChild;
      const detail = name.nextElementSibling;
      const text = name.textContent;
      row.dataset.url = prefix + encodeURIComponent(text).replace(/%20/g, '+');
      row.dataset.name = text;
      name.className = 'file-name';
      name.title = text;
      detail.className = 'file-detail';
      const built = controls.cloneNode(true);
      built.firstElementChild.setAttribute('aria-label', `Select ${text}`);
      built.querySelector('.file-info').prepend(name, detail);
      row.append(built);
    }
  }
  buildFileRows();
  // Running and paused transfers by their row's download URL.
  const transfers = new Map();

  function fileBoxes() {
    return Array.from(content.querySelectorAll('.select-file'));
  }

  function checkedRows() {
    return fileBoxes()
      .filter((box) => box.checked)
      .map((box) => box.closest('.file'));
  }

  function updateSelection() {
    const boxes = fileBoxes();
    const count = boxes.filter((box) => box.checked).length;
    // A file no longer shared cannot be chosen, so it does not keep "all" from being checked.
    const choosable = boxes.filter((box) => !box.disabled).length;
    const all = document.getElementById('select-all');
    if (all) {
      all.checked = choosable > 0 && count === choosable;
      all.indeterminate = count > 0 && count < choosable;
    }
    const button = document.getElementById('download-selected');
    if (button) {
      button.disabled = count === 0;
      button.textContent = count > 0 ? `Download selected (${count})` : 'Download selected';
    }
  }

  function selectAll(state) {
    for (const box of fileBoxes()) {
      if (!box.disabled) box.checked = state;
    }
    updateSelection();
  }

  function sizeText(bytes) {
    if (bytes < 1024) return `${Math.floor(bytes)} B`;
    if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
    if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
    return `${(bytes / 1073741824).toFixed(1)} GB`;
  }

  function durationText(seconds) {
    const whole = Math.max(0, Math.round(seconds));
    if (whole >= 3600) return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
    if (whole >= 60) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
    return `${whole}s`;
  }

  // Transfers fetching at once. A browser keeps only a few connections per host, and a
  // selection of thousands started together timed most of them out.
  const MAX_RUNNING = 4;
  // Failure causes listed by name in a batch's notice; the rest are counted.
  const NOTICE_CAUSES = 5;
  const GONE_MESSAGE = 'This file is no longer shared.';

  class GoneError extends Error {
    constructor() {
      super(GONE_MESSAGE);
    }
  }

  // Transfers waiting for a free slot, in the order they were asked for.
  const waiting = [];
  let waitingHead = 0;
  let runningCount = 0;

  // openFile answers the writable file; a selection opens its files only when their turn comes,
  // so thousands of waiting files hold nothing open.
  function createTransfer(row, openFile, batch = null) {
    return {
      row,
      button: row.querySelector('.download-button'),
      url: row.dataset.url,
      size: Number(row.dataset.size),
      offset: 0,
      file: null,
      openFile,
      batch,
      startedAt: 0,
      pausedTotal: 0,
      pausedAt: 0,
      paused: false,
      waiting: false,
      running: false,
    };
  }

  function repaint(transfer) {
    const progress = transfer.row.querySelector('.progress');
    const stats = transfer.row.querySelector('.stats');
    progress.hidden = false;
    stats.hidden = false;
    transfer.button.textContent = transfer.paused ? 'Resume' : 'Pause';
    if (transfer.waiting) {
      stats.textContent = 'Waiting…';
      return;
    }

    const percent =
      transfer.size === 0 ? 100 : Math.min(100, (transfer.offset / transfer.size) * 100);
    const elapsed =
      transfer.startedAt === 0 ? 0 : (Date.now() - transfer.startedAt - transfer.pausedTotal) / 1000;
    const rate = elapsed > 0 ? transfer.offset / elapsed : 0;
    const remaining = Math.max(0, transfer.size - transfer.offset);

    progress.firstElementChild.style.width = `${percent.toFixed(1)}%`;
    const rateText = rate > 0 ? `${sizeText(rate)}/s` : 'calculating…';
    let leftText;
    if (transfer.paused) leftText = 'paused';
    else leftText = `${rate > 0 ? durationText(remaining / rate) : 'calculating…'} left`;
    stats.textContent =
      `${percent.toFixed(1)}% · ${sizeText(transfer.offset)} downloaded · ` +
      `${sizeText(remaining)} remaining · ${rateText} · ` +
      `${durationText(elapsed)} elapsed · ${leftText}`;
  }

  // A file deleted on the host never comes back: its row says so and offers nothing to press.
  function showGone(transfer) {
    transfers.delete(transfer.url);
    transfer.row.querySelector('.progress').hidden = true;
    const stats = transfer.row.querySelector('.stats');
    stats.hidden = false;
    stats.textContent = GONE_MESSAGE;
    const box = transfer.row.querySelector('.select-file');
    box.checked = false;
    box.disabled = true;
    transfer.button.textContent = 'Unavailable';
    transfer.button.disabled = true;
    updateSelection();
  }

  function batchNotice(batch) {
    const counts = new Map();
    for (const message of batch.failures) counts.set(message, (counts.get(message) ?? 0) + 1);
    const causes = Array.from(counts)
      .slice(0, NOTICE_CAUSES)
      .map(([message, count]) => `${count} ${count === 1 ? 'file' : 'files'}: ${message}`);
    if (counts.size > NOTICE_CAUSES) causes.push(`${counts.size - NOTICE_CAUSES} other causes`);
    const retry = batch.failures.some((message) => message !== GONE_MESSAGE)
      ? '\nPress Retry on a row to go on from where it stopped.'
      : '';
    return (
      `${batch.failures.length} of ${batch.total} selected downloads did not finish.\n` +
      `${causes.join('\n')}${retry}`
    );
  }

  // A selection reports its failures together once every one of its files has finished, failed
  // or been paused by the user; a file paused by the user reports on its own from then on.
  function settle(transfer, failure) {
    const batch = transfer.batch;
    if (!batch) {
      if (failure === GONE_MESSAGE) alert(GONE_MESSAGE);
      else if (failure) alert(`Download paused: ${failure}`);
      return;
    }
    transfer.batch = null;
    if (failure) batch.failures.push(failure);
    batch.open -= 1;
    if (batch.open === 0 && batch.failures.length > 0) alert(batchNotice(batch));
  }

  function enqueue(transfer) {
    transfer.waiting = true;
    waiting.push(transfer);
    repaint(transfer);
    startWaiting();
  }

  function startWaiting() {
    while (runningCount < MAX_RUNNING && waitingHead < waiting.length) {
      const next = waiting[waitingHead];
      waiting[waitingHead] = undefined;
      waitingHead += 1;
      // Paused while it waited: it joins the queue again when resumed.
      if (!next.waiting) continue;
      next.waiting = false;
      run(next);
    }
    if (waitingHead === waiting.length) {
      waiting.length = 0;
      waitingHead = 0;
    }
  }

  async function writableOf(transfer) {
    if (!transfer.file) transfer.file = await transfer.openFile();
    return transfer.file;
  }

  async function run(transfer) {
    if (transfer.running) return;
    transfer.running = true;
    runningCount += 1;
    if (transfer.startedAt === 0) transfer.startedAt = Date.now();
    try {
      while (!transfer.paused && transfer.offset < transfer.size) {
        const end = Math.min(transfer.offset + RANGE_BYTES - 1, transfer.size - 1);
        const response = await fetch(transfer.url, {
          headers: { Range: `bytes=${transfer.offset}-${end}` },
          cache: 'no-store',
        });
        if (response.status === 404) throw new GoneError();
        if (!response.ok && response.status !== 206) throw new Error('Host is unavailable');
        const data = await response.arrayBuffer();
        // A file that shrank on the host would otherwise loop here for ever.
        if (data.byteLength === 0) throw new Error('Host is unavailable');
        const file = await writableOf(transfer);
        await file.write({ type: 'write', position: transfer.offset, data });
        transfer.offset += data.byteLength;
        repaint(transfer);
      }
      if (transfer.offset >= transfer.size) {
        await (await writableOf(transfer)).close();
        transfer.button.textContent = 'Downloaded';
        transfer.button.disabled = true;
        transfers.delete(transfer.url);
        settle(transfer, null);
      }
    } catch (error) {
      transfer.paused = true;
      transfer.pausedAt = Date.now();
      if (error instanceof GoneError) {
        if (transfer.file) transfer.file.abort().catch(() => {});
        showGone(transfer);
      } else {
        repaint(transfer);
        transfer.button.textContent = 'Retry';
      }
      settle(transfer, error.message);
    } finally {
      transfer.running = false;
      runningCount -= 1;
      startWaiting();
    }
  }

  function pauseOrResume(transfer) {
    if (transfer.paused) {
      if (transfer.startedAt !== 0) transfer.pausedTotal += Date.now() - transfer.pausedAt;
      transfer.paused = false;
      // Paused while a range was in flight: the running loop simply goes on.
      if (transfer.running) repaint(transfer);
      else enqueue(transfer);
      return;
    }
    transfer.paused = true;
    transfer.pausedAt = Date.now();
    if (transfer.waiting) {
      transfer.waiting = false;
      settle(transfer, null);
    } else if (transfer.batch) {
      settle(transfer, null);
    }
    repaint(transfer);
  }

  // Hands the file to the browser's own download manager. A download link, unlike navigating
  // the page, does not cancel the download started by the previous press.
  function saveThroughBrowser(row) {
    const link = document.createElement('a');
    link.href = row.dataset.url;
    link.download = '';
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  }

  async function downloadOne(button) {
    const row = button.closest('.file');
    const existing = transfers.get(row.dataset.url);
    if (existing) {
      pauseOrResume(existing);
      return;
    }
    if (typeof window.showSaveFilePicker !== 'function') {
      saveThroughBrowser(row);
      return;
    }
    try {
      const handle = await window.showSaveFilePicker({ suggestedName: row.dataset.name });
      const file = await handle.createWritable();
      const transfer = createTransfer(row, async () => file);
      transfers.set(transfer.url, transfer);
      enqueue(transfer);
    } catch (error) {
      if (error.name !== 'AbortError') alert(`Unable to start download: ${error.message}`);
    }
  }

  async function downloadSelected() {
    const rows = checkedRows();
    if (rows.length === 0) return;
    if (typeof window.showDirectoryPicker !== 'function') {
      for (const row of rows) row.querySelector('.download-button').click();
      return;
    }
    try {
      const folder = await window.showDirectoryPicker({ mode: 'readwrite' });
      const fresh = rows.filter((row) => !transfers.has(row.dataset.url));
      const batch = { total: fresh.length, open: fresh.length, failures: [] };
      for (const row of fresh) {
        const name = row.dataset.name;
        const openFile = async () =>
          (await folder.getFileHandle(name, { create: true })).createWritable();
        const transfer = createTransfer(row, openFile, batch);
        row.querySelector('.select-file').checked = false;
        transfers.set(transfer.url, transfer);
        enqueue(transfer);
      }
    } catch (error) {
      if (error.name !== 'AbortError') alert(`Unable to start selected downloads: ${error.message}`);
    } finally {
      updateSelection();
    }
  }

  content.addEventListener('change', (event) => {
    const target = event.target;
    if (target.id === 'select-all') selectAll(target.checked);
    else if (target.classList.contains('select-file')) updateSelection();
  });

  content.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (!button) return;
    if (button.id === 'download-selected') downloadSelected();
    else if (button.classList.contains('download-button')) downloadOne(button);
  });

  function showStopped() {
    const notice = document.createElement('div');
    notice.className = 'empty';
    const heading = document.createElement('h2');
    heading.textContent = 'Sharing has stopped';
    const text = document.createElement('p');
    text.textContent = 'This session is no longer available.';
    notice.append(heading, text);
    content.replaceChildren(notice);
  }

  // A stopped share never comes back, so the first failed check ends the heartbeat.
  let beatInFlight = false;
  const heartbeat = setInterval(async () => {
    if (beatInFlight) return;
    beatInFlight = true;
    let alive = false;
    try {
      const response = await fetch(window.location.href, { method: 'HEAD', cache: 'no-store' });
      alive = response.ok;
    } catch {
      alive = false;
    } finally {
      beatInFlight = false;
    }
    if (!alive) {
      clearInterval(heartbeat);
      showStopped();
    }
  }, HEARTBEAT_MS);

  updateSelection();
})();
