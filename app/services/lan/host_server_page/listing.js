'use strict';

(() => {
  // One range at a time per transfer, so a transfer holds at most this much in memory and can
  // pause, resume or retry from the last byte written.
  const RANGE_BYTES = 8388608;
  const HEARTBEAT_MS = 2000;

  const content = document.getElementById('content');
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
    const all = document.getElementById('select-all');
    if (all) {
      all.checked = boxes.length > 0 && count === boxes.length;
      all.indeterminate = count > 0 && count < boxes.length;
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

  function createTransfer(row, file) {
    return {
      row,
      button: row.querySelector('.download-button'),
      url: row.dataset.url,
      size: Number(row.dataset.size),
      offset: 0,
      file,
      startedAt: Date.now(),
      pausedTotal: 0,
      pausedAt: 0,
      paused: false,
      running: false,
    };
  }

  function repaint(transfer) {
    const progress = transfer.row.querySelector('.progress');
    const stats = transfer.row.querySelector('.stats');
    progress.hidden = false;
    stats.hidden = false;

    const percent =
      transfer.size === 0 ? 100 : Math.min(100, (transfer.offset / transfer.size) * 100);
    const elapsed = (Date.now() - transfer.startedAt - transfer.pausedTotal) / 1000;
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
    transfer.button.textContent = transfer.paused ? 'Resume' : 'Pause';
  }

  async function run(transfer) {
    if (transfer.running) return;
    transfer.running = true;
    try {
      while (!transfer.paused && transfer.offset < transfer.size) {
        const end = Math.min(transfer.offset + RANGE_BYTES - 1, transfer.size - 1);
        const response = await fetch(transfer.url, {
          headers: { Range: `bytes=${transfer.offset}-${end}` },
          cache: 'no-store',
        });
        if (!response.ok && response.status !== 206) throw new Error('Host is unavailable');
        const data = await response.arrayBuffer();
        // A file that shrank on the host would otherwise loop here for ever.
        if (data.byteLength === 0) throw new Error('Host is unavailable');
        await transfer.file.write({ type: 'write', position: transfer.offset, data });
        transfer.offset += data.byteLength;
        repaint(transfer);
      }
      if (transfer.offset >= transfer.size) {
        await transfer.file.close();
        transfer.button.textContent = 'Downloaded';
        transfer.button.disabled = true;
        transfers.delete(transfer.url);
      }
    } catch (error) {
      transfer.paused = true;
      transfer.pausedAt = Date.now();
      repaint(transfer);
      transfer.button.textContent = 'Retry';
      alert(`Download paused: ${error.message}`);
    } finally {
      transfer.running = false;
    }
  }

  function pauseOrResume(transfer) {
    if (transfer.paused) {
      transfer.pausedTotal += Date.now() - transfer.pausedAt;
      transfer.paused = false;
      repaint(transfer);
      run(transfer);
    } else {
      transfer.paused = true;
      transfer.pausedAt = Date.now();
      repaint(transfer);
    }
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
      const transfer = createTransfer(row, file);
      transfers.set(transfer.url, transfer);
      repaint(transfer);
      run(transfer);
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
      for (const row of rows) {
        if (transfers.has(row.dataset.url)) continue;
        const handle = await folder.getFileHandle(row.dataset.name, { create: true });
        const file = await handle.createWritable();
        const transfer = createTransfer(row, file);
        row.querySelector('.select-file').checked = false;
        transfers.set(transfer.url, transfer);
        repaint(transfer);
        run(transfer);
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
