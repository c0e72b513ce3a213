// Sizes, durations and a download's progress line, worded as the application words them.

const KIB = 1024;
const MIB = 1048576;
const GIB = 1073741824;

export function formatSize(bytes) {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${(bytes / GIB).toFixed(1)} GB`;
}

export function formatDuration(milliseconds) {
  const seconds = Math.floor(milliseconds / 1000);
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor(seconds / 60);
  if (hours >= 1) return `${hours}h ${minutes % 60}m`;
  if (minutes >= 1) return `${minutes}m ${seconds % 60}s`;
  return `${seconds}s`;
}

// Time spent downloading, pauses left out: it stands still while paused.
export function activeMilliseconds(download, now) {
  const end = download.paused && download.pauseStart !== null ? download.pauseStart : now;
  return Math.max(0, end - download.startTime - download.pausedTotal);
}

// Two lines: amounts, then speed, elapsed time and time left (or "paused").
export function progressDetails(size, download, now) {
  const downloaded = Math.round(size * download.progress);
  const remaining = size - downloaded;
  const elapsed = Math.floor(activeMilliseconds(download, now));
  let speed = 'calculating…';
  let left = 'calculating…';
  if (downloaded >= 1 && elapsed >= 1) {
    speed = `${formatSize(Math.floor((downloaded * 1000) / elapsed))}/s`;
    left = formatDuration(Math.floor((elapsed * remaining) / downloaded));
  }
  const ending = download.paused ? 'paused' : `${left} left`;
  return [
    `${formatSize(downloaded)} downloaded · ${formatSize(remaining)} remaining`,
    `${speed} · ${formatDuration(elapsed)} elapsed · ${ending}`,
  ];
}

// Characters that could disguise a peer's text (controls, format characters such as a
// right-to-left override, lone surrogates, line and paragraph separators) are shown as their
// code, as the application shows them: \x0a, \u202e, \U000e0001.
export function escapeText(text) {
  return text.replace(/[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}]/gu, (character) => {
    const code = character.codePointAt(0);
    if (code <= 0xff) return `\\x${code.toString(16).padStart(2, '0')}`;
    if (code <= 0xffff) return `\\u${code.toString(16).padStart(4, '0')}`;
    return `\\U${code.toString(16).padStart(8, '0')}`;
  });
}
