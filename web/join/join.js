// The join page: reads the link's fragment, joins the share and lets the guest download.
import { FirebaseError, AnonymousUser, Database, resolveEndpoints } from './firebase.js';
import { JoinRefusal } from './envelope.js';
import { formatSize, progressDetails, recordProgress, restartRate } from './format.js';
import { joinShare } from './guest_join.js';
import { State } from './guest_session.js';
import { parseJoinLink } from './join_link.js';
import { connectionDetail } from './relay.js';
import {
  FolderTarget,
  canPickFolder,
  canWriteToDisk,
  memoryTarget,
  pickFileTarget,
} from './save_targets.js';

const CONFIG_URL = '/join/config.json';
const NOTICE_MS = 4000;
const REFRESH_MS = 1000;
// The list draws only the cards in and near the window (a share may hold 100,000 files, and a
// card for each would freeze the tab): this far beyond each edge, and until the first cards
// have been measured, each this tall with its gap.
const LIST_MARGIN_PX = 1000;
const FIRST_CARD_PX = 80;
const INVALID_LINK = 'Enter a valid Tavilo Share Internet link.';
const DIRECT_LINE = 'Firebase matchmaking is complete. The WebRTC DataChannel is now direct.';
const SIGNALING_LINE = 'Signaling is encrypted before it is written to Firebase.';
const RECONNECTING_LINE = 'Reconnecting… Downloads go on from where they stopped.';
const RETRYING_LINE = 'Trying again…';
const MEMORY_NOTE =
  'This browser cannot write a download straight to disk, so each file is kept in memory until ' +
  'it is complete and then saved to your downloads. Files larger than about 1 GB may fail ' +
  'here, and sooner on a phone; a desktop browser based on Chromium writes files of any size ' +
  'to disk as they arrive.';

const STATES = {
  [State.preparing]: { title: 'Preparing secure session…', icon: 'globe' },
  [State.connecting]: { title: 'Connecting directly…', icon: 'globe' },
  [State.connected]: { title: 'Direct connection established', icon: 'link' },
  [State.disconnected]: { title: 'Connection interrupted', icon: 'sync-problem' },
  [State.reconnecting]: { title: 'Connection interrupted', icon: 'sync-problem' },
  [State.failed]: { title: 'Direct connection unavailable', icon: 'link-off' },
  [State.closed]: { title: 'Session closed', icon: 'globe' },
};

const $ = (id) => document.getElementById(id);

const ui = {
  settings: null,
  user: null,
  database: null,
  token: null,
  session: null,
  joining: false,
  files: [],
  selected: new Set(),
  // Per file id: { startTime, progress, paused, pauseStart, pausedTotal }.
  downloads: new Map(),
  // The drawn cards by their index in files. A card drawn at the list's width has its height
  // with its gap in heights (0 until then); the others count as tall as the first cards
  // measured were on average: one fixed estimate, so that far cards stay put. deltas holds the
  // measured cards' differences from it as a Fenwick tree: a card's place takes log n steps, not
  // a walk over every card before it on each frame.
  cards: new Map(),
  heights: new Float64Array(0),
  deltas: new Float64Array(1),
  estimatedHeight: 0,
  measuredWidth: 0,
  frameRequested: false,
  failures: Promise.resolve(),
};

function show(element, visible) {
  element.hidden = !visible;
}

function setStatus({ title, icon, line, error = false }) {
  $('state-title').textContent = title;
  $('state-icon').querySelector('use').setAttribute('href', `#icon-${icon}`);
  $('state-line').textContent = line;
  $('state-line').classList.toggle('error-text', error);
}

function setFieldError(id, text) {
  $(id).textContent = text ?? '';
  show($(id), Boolean(text));
}

function errorText(error) {
  return error?.message || String(error);
}

// The page and its settings work, or the reason they cannot.
function unsupportedReason() {
  if (!window.isSecureContext || !window.crypto?.subtle) {
    return 'This page must be opened over a secure connection (https), or the browser cannot ' +
      'open the encrypted session.';
  }
  if (typeof window.RTCPeerConnection !== 'function') {
    return 'This browser cannot make direct connections (WebRTC), so it cannot receive files.';
  }
  return null;
}

async function loadSettings() {
  const response = await fetch(CONFIG_URL, { cache: 'no-store' });
  if (!response.ok) throw new Error(`The page's settings could not be loaded (HTTP ${response.status}).`);
  const settings = await response.json();
  const endpoints = resolveEndpoints(settings, window.location.origin);
  ui.settings = settings;
  ui.user = new AnonymousUser(endpoints);
  ui.database = new Database(endpoints, ui.user);
}

// ---- Joining --------------------------------------------------------------------------------

function showForm({ link = false, password = false, button = 'CONNECT' }) {
  show($('join-form'), true);
  show($('link-row'), link);
  show($('password-row'), password);
  $('connect-button').textContent = button;
  $('connect-button').disabled = false;
}

function showRefusal(error) {
  if (error instanceof JoinRefusal && error.field === 'password') {
    setStatus({
      title: 'Password required',
      icon: 'lock',
      line: 'Enter the password the host set for this share.',
    });
    // The first time, the share only asks; a refusal is shown once a password was tried.
    const firstAsk = $('password-row').hidden;
    showForm({ password: true });
    setFieldError('password-error', firstAsk ? null : error.message);
    $('password-field').focus();
    return;
  }
  const sentence = error instanceof JoinRefusal || error instanceof FirebaseError;
  setStatus({
    title: 'Unable to join this share',
    icon: 'warning',
    line: sentence ? error.message : `The share could not be opened: ${errorText(error)}`,
    error: true,
  });
  showForm({ link: !$('link-row').hidden, password: !$('password-row').hidden, button: 'TRY AGAIN' });
}

async function connect() {
  if (ui.joining || ui.session) return;
  ui.joining = true;
  $('connect-button').disabled = true;
  $('connect-button').textContent = 'CONNECTING…';
  setFieldError('password-error', null);
  setFieldError('link-error', null);
  setStatus({ ...STATES[State.preparing], line: SIGNALING_LINE });
  try {
    await ui.user.signIn();
    const session = await joinShare({
      token: ui.token,
      password: $('password-field').value,
      database: ui.database,
      settings: ui.settings,
    });
    adoptSession(session);
  } catch (error) {
    showRefusal(error);
  } finally {
    ui.joining = false;
  }
}

function submitForm(event) {
  event.preventDefault();
  if (!$('link-row').hidden) {
    const token = parseJoinLink($('link-field').value);
    if (!token) {
      setFieldError('link-error', INVALID_LINK);
      return;
    }
    ui.token = token;
  }
  connect();
}

// ---- The running session --------------------------------------------------------------------

function adoptSession(session) {
  ui.session = session;
  show($('join-form'), false);
  session.addEventListener('state', () => renderState());
  session.addEventListener('files', ({ detail }) => {
    // The host may send its list again (in answer to the ready text): the cards, their heights
    // and the place in the list stay.
    if (sameFiles(ui.files, detail)) return;
    ui.files = detail;
    const ids = new Set(detail.map((file) => file.id));
    for (const id of ui.selected) if (!ids.has(id)) ui.selected.delete(id);
    renderFiles();
  });
  session.addEventListener('progress', ({ detail }) => {
    const download = ui.downloads.get(detail.id);
    if (!download) return;
    recordProgress(download, detail.totalBytes, detail.fraction, Date.now());
    scheduleRender();
  });
  window.addEventListener('pagehide', () => session.close());
  window.addEventListener('scroll', scheduleRender, { passive: true });
  window.addEventListener('resize', scheduleRender);
  setInterval(() => {
    if (ui.downloads.size > 0) scheduleRender();
  }, REFRESH_MS);
  renderState();
  renderFiles();
}

function sameFiles(shown, files) {
  return (
    shown.length === files.length &&
    shown.every(
      (file, index) =>
        file.id === files[index].id &&
        file.name === files[index].name &&
        file.relativePath === files[index].relativePath &&
        file.size === files[index].size,
    )
  );
}

const STATE_LINES = {
  [State.connected]: DIRECT_LINE,
  [State.disconnected]: RECONNECTING_LINE,
  [State.reconnecting]: RECONNECTING_LINE,
  [State.failed]: RETRYING_LINE,
};

// While the connection is made again the files and their downloads stay in view.
const FILES_SHOWN = new Set([State.connected, State.disconnected, State.reconnecting]);

function renderState() {
  const { state, closeReason } = ui.session;
  const line = STATE_LINES[state] ?? closeReason ?? SIGNALING_LINE;
  setStatus({ ...STATES[state], line, error: closeReason !== null });
  connectionDetail(ui.session).then((text) => {
    $('connection-path').textContent = text;
    show($('connection-path'), text !== '');
  });
  show($('files-section'), FILES_SHOWN.has(state));
  scheduleRender();
}

function scheduleRender() {
  if (ui.frameRequested) return;
  ui.frameRequested = true;
  requestAnimationFrame(() => {
    ui.frameRequested = false;
    drawList();
    updateSelectionBar();
  });
}

function renderFiles() {
  for (const card of ui.cards.values()) card.item.remove();
  ui.cards.clear();
  forgetHeights();
  show($('waiting-files'), ui.files.length === 0);
  show($('selection-bar'), ui.files.length > 0);
  drawList();
  updateSelectionBar();
}

function forgetHeights() {
  ui.heights = new Float64Array(ui.files.length);
  ui.deltas = new Float64Array(ui.files.length + 1);
  ui.estimatedHeight = 0;
}

function estimatedHeight() {
  return ui.estimatedHeight || FIRST_CARD_PX;
}

function setHeight(index, height) {
  const delta = height - (ui.heights[index] || estimatedHeight());
  ui.heights[index] = height;
  for (let node = index + 1; node < ui.deltas.length; node += node & -node) ui.deltas[node] += delta;
}

// Where a card's top is in the list; for the count of files, the list's height.
function cardTop(index) {
  let top = index * estimatedHeight();
  for (let node = index; node > 0; node -= node & -node) top += ui.deltas[node];
  return top;
}

// The first index up to count that passes test, which every later index passes too.
function firstIndex(count, test) {
  let low = 0;
  let high = count;
  while (low < high) {
    const middle = Math.floor((low + high) / 2);
    if (test(middle)) high = middle;
    else low = middle + 1;
  }
  return low;
}

// Draws the cards that reach into the window and its margins; the list's padding stands in
// for the others. The first card in view keeps its place on the screen while the heights of
// the cards above it become known; after a jump, it is where the estimates put it.
function drawList() {
  const list = $('file-list');
  // A hidden list has nothing to measure against.
  if (list.offsetParent === null) return;
  // Heights measured at another width no longer hold.
  if (list.clientWidth !== ui.measuredWidth) {
    ui.measuredWidth = list.clientWidth;
    forgetHeights();
  }
  const listTop = list.getBoundingClientRect().top;
  const shown = firstCardInView();
  let anchorIndex = shown?.index;
  let anchorTop = shown?.item.getBoundingClientRect().top;
  const from = -listTop - LIST_MARGIN_PX;
  const to = window.innerHeight - listTop + LIST_MARGIN_PX;
  const count = ui.files.length;
  const start = firstIndex(count, (index) => cardTop(index + 1) > from);
  const end = firstIndex(count, (index) => cardTop(index) >= to);
  if (anchorIndex === undefined) {
    anchorIndex = firstIndex(count, (index) => cardTop(index + 1) > -listTop);
    anchorTop = listTop + cardTop(anchorIndex);
  }
  placeCards(start, end);
  for (const card of ui.cards.values()) updateCard(card);
  // Padded for the new cards before they are measured: a page that shrank meanwhile would have
  // its scroll position cut back by the browser.
  const pad = () => {
    list.style.paddingTop = `${cardTop(start)}px`;
    list.style.paddingBottom = `${cardTop(count) - cardTop(end)}px`;
  };
  pad();
  const remeasured = measureCards();
  pad();
  const anchor = ui.cards.get(anchorIndex);
  if (anchor) {
    const moved = anchor.item.getBoundingClientRect().top - anchorTop;
    if (moved !== 0) window.scrollBy(0, moved);
  }
  // New heights may leave the window's range short of cards: once more with them.
  if (remeasured) scheduleRender();
}

function firstCardInView() {
  let first = null;
  for (const card of ui.cards.values()) {
    const { top, bottom } = card.item.getBoundingClientRect();
    if (bottom <= 0 || top >= window.innerHeight) continue;
    if (!first || card.index < first.index) first = card;
  }
  return first;
}

// Keeps the drawn cards to [start, end), in order.
function placeCards(start, end) {
  const list = $('file-list');
  for (const [index, card] of ui.cards) {
    if (index >= start && index < end) continue;
    card.item.remove();
    ui.cards.delete(index);
  }
  const firstKept = list.firstElementChild;
  const keptStart = firstKept ? Math.min(...ui.cards.keys()) : end;
  for (let index = start; index < end; index += 1) {
    if (ui.cards.has(index)) continue;
    const card = makeCard(index);
    ui.cards.set(index, card);
    if (index < keptStart) list.insertBefore(card.item, firstKept);
    else list.append(card.item);
  }
}

// Stores the drawn cards' heights; true if any changed.
function measureCards() {
  const first = ui.cards.values().next().value;
  if (!first) return false;
  const gap = parseFloat(getComputedStyle(first.item).marginBottom) || 0;
  const measured = [...ui.cards].map(([index, card]) => [
    index,
    card.item.getBoundingClientRect().height + gap,
  ]);
  // Set before any height is stored, so every difference is from this one estimate.
  if (!ui.estimatedHeight) {
    ui.estimatedHeight = measured.reduce((sum, [, height]) => sum + height, 0) / measured.length;
  }
  let changed = false;
  for (const [index, height] of measured) {
    if (height === ui.heights[index]) continue;
    changed = true;
    setHeight(index, height);
  }
  return changed;
}

function makeCard(index) {
  const file = ui.files[index];
  const item = $('file-template').content.firstElementChild.cloneNode(true);
  const card = {
    index,
    file,
    item,
    check: item.querySelector('.file-check'),
    details: item.querySelector('.file-details'),
    action: item.querySelector('.file-action'),
    progress: item.querySelector('.file-progress'),
    fill: item.querySelector('.progress-fill'),
    percent: item.querySelector('.progress-percent'),
  };
  item.dataset.id = file.id;
  // Only some cards exist at a time: each tells assistive technology where it stands.
  item.setAttribute('aria-posinset', String(index + 1));
  item.setAttribute('aria-setsize', String(ui.files.length));
  item.querySelector('.file-name').textContent = file.relativePath;
  item.querySelector('.file-name').title = file.relativePath;
  card.check.setAttribute('aria-label', `Select ${file.relativePath}`);
  card.check.addEventListener('change', () => {
    if (card.check.checked) ui.selected.add(file.id);
    else ui.selected.delete(file.id);
    updateSelectionBar();
  });
  card.action.addEventListener('click', () => {
    if (ui.downloads.has(file.id)) togglePause(file);
    else downloadOne(file);
  });
  return card;
}

function updateCard(card) {
  const { file } = card;
  const download = ui.downloads.get(file.id);
  card.check.checked = ui.selected.has(file.id);
  card.check.disabled = Boolean(download);
  card.item.classList.toggle('downloading', Boolean(download));
  show(card.progress, Boolean(download));
  let icon = 'download';
  let label = 'Download';
  if (download) {
    card.details.textContent = progressDetails(file.size, download, Date.now()).join('\n');
    const percent = (download.progress * 100).toFixed(1);
    card.fill.style.width = `${percent}%`;
    card.percent.textContent = `${percent}%`;
    icon = download.paused ? 'play' : 'pause';
    label = download.paused ? 'Resume download' : 'Pause download';
  } else {
    card.details.textContent = formatSize(file.size);
  }
  card.action.querySelector('use').setAttribute('href', `#icon-${icon}`);
  card.action.title = label;
  card.action.setAttribute('aria-label', `${label}: ${file.name}`);
}

function updateSelectionBar() {
  const count = ui.selected.size;
  $('select-all').checked = ui.files.length > 0 && count === ui.files.length;
  $('download-selected-label').textContent = `DOWNLOAD (${count})`;
  $('download-selected').disabled = count === 0;
}

function toggleSelectAll() {
  if (ui.selected.size === ui.files.length) ui.selected.clear();
  else for (const file of ui.files) ui.selected.add(file.id);
  updateSelectionBar();
  scheduleRender();
}

// ---- Downloads -----------------------------------------------------------------------------

function notify(text) {
  const notice = $('notice');
  notice.textContent = text;
  show(notice, true);
  clearTimeout(notify.timer);
  notify.timer = setTimeout(() => show(notice, false), NOTICE_MS);
}

// One dialog at a time; a second failure waits until the first one is closed.
function showFailure(text) {
  ui.failures = ui.failures.then(
    () =>
      new Promise((resolve) => {
        const dialog = $('failure-dialog');
        $('failure-text').textContent = text;
        dialog.addEventListener('close', resolve, { once: true });
        dialog.showModal();
      }),
  );
  return ui.failures;
}

function busy(file) {
  return ui.downloads.has(file.id) || ui.session.isBusy(file.id);
}

async function run(file, sink) {
  const download = {
    startTime: Date.now(),
    progress: 0,
    paused: false,
    pauseStart: null,
    pausedTotal: 0,
  };
  restartRate(download, file.size, download.startTime);
  ui.downloads.set(file.id, download);
  scheduleRender();
  sink.onPressure = (pressured) => ui.session.setPaused(file.id, 'flowPaused', pressured);
  try {
    await ui.session.download(file, sink);
    notify(`${file.name} downloaded`);
  } catch (error) {
    sink.abort();
    await showFailure(errorText(error));
  }
  ui.downloads.delete(file.id);
  scheduleRender();
}

async function downloadOne(file) {
  if (ui.downloads.has(file.id)) return;
  if (ui.session.isBusy(file.id)) {
    notify(`The previous transfer of ${file.name} is still finishing.`);
    return;
  }
  let sink;
  try {
    sink = await pickFileTarget(file);
  } catch (error) {
    await showFailure(errorText(error));
    return;
  }
  if (sink && !busy(file)) run(file, sink);
}

async function downloadSelected() {
  const chosen = ui.files.filter((file) => ui.selected.has(file.id) && !busy(file));
  if (chosen.length === 0) {
    ui.selected.clear();
    scheduleRender();
    return;
  }
  let sinkFor = memoryTarget;
  try {
    if (chosen.length === 1) {
      const sink = await pickFileTarget(chosen[0]);
      if (!sink) return;
      sinkFor = () => sink;
    } else if (canPickFolder()) {
      const folder = await FolderTarget.pick();
      if (!folder) return;
      sinkFor = (file) => folder.sinkFor(file);
    }
  } catch (error) {
    await showFailure(errorText(error));
    return;
  }
  ui.selected.clear();
  scheduleRender();
  for (const file of chosen) {
    if (busy(file)) continue;
    Promise.resolve(sinkFor(file)).then(
      (sink) => run(file, sink),
      (error) => showFailure(errorText(error)),
    );
  }
}

function togglePause(file) {
  const download = ui.downloads.get(file.id);
  if (!download) return;
  const now = Date.now();
  if (download.paused) {
    if (download.pauseStart !== null) download.pausedTotal += now - download.pauseStart;
    download.pauseStart = null;
    download.paused = false;
    restartRate(download, file.size, now);
  } else {
    download.pauseStart = now;
    download.paused = true;
  }
  ui.session.setPaused(file.id, 'userPaused', download.paused);
  scheduleRender();
}

// ---- Start ---------------------------------------------------------------------------------

function wire() {
  $('join-form').addEventListener('submit', submitForm);
  $('password-field').addEventListener('input', () => setFieldError('password-error', null));
  $('select-all').addEventListener('change', toggleSelectAll);
  $('download-selected').addEventListener('click', downloadSelected);
  $('failure-ok').addEventListener('click', () => $('failure-dialog').close());
  if (!canWriteToDisk()) {
    $('save-note').textContent = MEMORY_NOTE;
    show($('save-note'), true);
  }
}

async function start() {
  wire();
  // A different link in the address bar changes only the fragment: start over with it.
  window.addEventListener('hashchange', () => window.location.reload());
  const reason = unsupportedReason();
  if (reason) {
    setStatus({ title: 'Unable to join this share', icon: 'warning', line: reason, error: true });
    return;
  }
  try {
    await loadSettings();
  } catch (error) {
    setStatus({ title: 'Unable to join this share', icon: 'warning', line: errorText(error), error: true });
    return;
  }
  ui.token = parseJoinLink(window.location.href);
  if (!ui.token) {
    setStatus({
      title: 'Open an Internet share',
      icon: 'globe',
      line: 'Paste the Internet link the host sent you.',
    });
    showForm({ link: true });
    if (window.location.hash.length > 1) setFieldError('link-error', INVALID_LINK);
    return;
  }
  connect();
}

start();
