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

// The speed is the rate over about this much of the recent past, as in the application.
export const RATE_WINDOW_MS = 5000;
// The shortest time a speed (and the time left from it) is estimated over.
export const SHORTEST_RATE_SPAN_MS = 1000;

function bytesOf(size, fraction) {
  return Math.round(size * fraction);
}

// Starts measuring the speed afresh from now: at the start and on resuming.
export function restartRate(download, size, now) {
  download.samples = [{ at: now, bytes: bytesOf(size, download.progress) }];
}

// Takes in a newly reported fraction of a file of size bytes.
export function recordProgress(download, size, fraction, now) {
  download.progress = fraction;
  if (fraction >= 1 && download.completedAt === undefined) download.completedAt = now;
  // Frames still in flight when the user paused say nothing of the speed after the pause.
  if (download.paused) return;
  download.samples ??= [];
  download.samples.push({ at: now, bytes: bytesOf(size, fraction) });
  while (download.samples.length > 2 && now - download.samples[1].at >= RATE_WINDOW_MS) {
    download.samples.shift();
  }
}

// Bytes per second over the recent samples up to now; null while too short a time is seen.
export function recentRate(download, now) {
  const samples = download.samples ?? [];
  if (download.paused || samples.length === 0) return null;
  const span = now - samples[0].at;
  if (span < SHORTEST_RATE_SPAN_MS) return null;
  return (Math.max(0, samples.at(-1).bytes - samples[0].bytes) * 1000) / span;
}

// Time spent downloading, pauses left out: it stands still while paused and once complete.
export function activeMilliseconds(download, now) {
  let end = download.paused && download.pauseStart !== null ? download.pauseStart : now;
  if (download.completedAt !== undefined) end = Math.min(end, download.completedAt);
  return Math.max(0, end - download.startTime - download.pausedTotal);
}

// Two lines: amounts, then the recent speed, elapsed time and time left (or "paused"); a
// complete file shows its average speed.
export function progressDetails(size, download, now) {
  const downloaded = bytesOf(size, download.progress);
  const remaining = Math.max(0, size - downloaded);
  const elapsed = Math.floor(activeMilliseconds(download, now));
  const complete = download.completedAt !== undefined;
  let rate = null;
  if (complete) rate = downloaded > 0 && elapsed > 0 ? (downloaded * 1000) / elapsed : null;
  else if (download.paused) rate = 0;
  else rate = recentRate(download, now);
  const speed = rate === null ? 'calculating…' : `${formatSize(Math.floor(rate))}/s`;
  let left = 'calculating…';
  if (complete) left = formatDuration(0);
  // Rounded up: "0s left" while bytes remain would be untrue.
  else if (rate > 0) left = formatDuration(Math.ceil(remaining / rate) * 1000);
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
