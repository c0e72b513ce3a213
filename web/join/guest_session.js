// The guest's side of an Internet share's data channels: the file list, file requests, frames,
// pause and resume, the heartbeat, and downloads that outlive a lost channel and go on from
// where they stopped on the next one.
import { escapeText } from './format.js';

export const EXPIRED = 'This Internet share has expired.';
const READY_TEXT = 'taviloshare-ready-v1';
const HEARTBEAT_TEXT = JSON.stringify({ type: 'heartbeat' });
const TRANSFER_INCOMPLETE = 'The transfer ended before the complete file arrived.';
const SESSION_CLOSED = 'The session was closed.';
const ALREADY_DOWNLOADING = 'This file is already downloading.';
const FILE_GONE = 'This file is no longer available on the host.';
const FILE_UNREADABLE = 'The host could not read this file';
const SIZE_CHANGED =
  'The host announced a different size for this file than its file list; the download was stopped.';
const TOO_MUCH_DATA = "The host sent more data than the file's size; the download was stopped.";
const RESUMED_ELSEWHERE =
  'The host went on with this file from another place than the one asked for; the download was stopped.';
const STALLED = 'Nothing arrived from the host for 60 seconds; the download was stopped.';
// The host never sends more than this per frame; anything larger is not ours.
const MAX_FRAME_FILE_BYTES = 61440;
// A file list announced as longer than this is not one a host would send.
const MOST_MANIFEST_ENTRIES = 1000000;
// A running download that receives nothing for this long has been abandoned by the host.
const STALL_MS = 60000;
// How often running downloads are looked at for that.
const STALL_CHECK_MS = 1000;
// The longest part of a host's read error shown to the guest.
const MOST_DETAIL_CHARACTERS = 200;
// A heartbeat goes this often; a host that sent one and then nothing at all for SILENCE_MS is
// gone, whatever the connection's own checks say (they take about 50 s).
const HEARTBEAT_MS = 1000;
const SILENCE_MS = 4000;
// A heartbeat tick this late means the page itself was not running (a frozen or throttled tab):
// the host had no chance to be heard, and its silence starts over.
const LATE_TICK_MS = 2 * HEARTBEAT_MS;

export const State = Object.freeze({
  preparing: 'preparing',
  connecting: 'connecting',
  connected: 'connected',
  disconnected: 'disconnected',
  reconnecting: 'reconnecting',
  failed: 'failed',
  closed: 'closed',
});

// The entries of a list from the host in the form the page keeps, or null if any is malformed.
function sharedFiles(list) {
  if (!Array.isArray(list) || !list.every(isSharedFile)) return null;
  return list.map(({ id, name, relativePath, size }) => ({ id, name, relativePath, size }));
}

// Downloads are told apart by id: a list naming one twice cannot be served, and is dropped.
function idsAreUnique(files) {
  return new Set(files.map((file) => file.id)).size === files.length;
}

function fileErrorText({ reason, detail }) {
  if (reason === 'notFound') return FILE_GONE;
  if (typeof detail !== 'string' || detail === '') return `${FILE_UNREADABLE}.`;
  const cut = [...detail].slice(0, MOST_DETAIL_CHARACTERS).join('');
  return `${FILE_UNREADABLE} (${escapeText(cut)}).`;
}

function isSharedFile(entry) {
  return (
    entry !== null &&
    typeof entry === 'object' &&
    typeof entry.id === 'string' &&
    typeof entry.name === 'string' &&
    typeof entry.relativePath === 'string' &&
    Number.isSafeInteger(entry.size) &&
    entry.size >= 0
  );
}

// One joined share across the connections it takes. Emits "state", "files", "progress", and
// "lost" when a connection ends without the host ending the share (the joiner then makes the
// next one and hands it over with usePeer); downloads deliver their bytes to a sink
// ({ write(chunk), truncate(), close(), abort() }) and outlive a lost connection.
export class GuestSession extends EventTarget {
  // greeting: the "hello" sent on every channel ({ guestId, device }), or null.
  constructor({ expiresAt, greeting = null }) {
    super();
    this.expiresAt = expiresAt;
    this.greeting = greeting;
    this.state = State.preparing;
    this.everConnected = false;
    this.closeReason = null;
    this.files = [];
    this.peer = null;
    this.channel = null;
    this.closed = false;
    this.downloads = new Map();
    // A file list arriving in pages: { total, files } until all its entries are in.
    this.assembly = null;
    // When anything last arrived for any download.
    this.lastTraffic = Date.now();
    this.stallTimer = null;
    // The open channel's: { heard (a heartbeat came), lastHeard, lastTick, timer }.
    this.liveness = null;
    this.expiryTimer = setTimeout(
      () => this.close(EXPIRED),
      Math.max(0, expiresAt - Date.now()),
    );
  }

  setState(state) {
    if (this.closed || state === this.state) return;
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: state }));
  }

  setFiles(files) {
    this.files = files;
    this.dispatchEvent(new CustomEvent('files', { detail: files }));
  }

  // The peer connection of a new attempt; the one before it, if any, is dropped.
  usePeer(peer) {
    this.disconnect();
    if (this.closed) {
      peer.close();
      return;
    }
    this.peer = peer;
    peer.onconnectionstatechange = () => {
      if (this.peer === peer) this.peerStateChanged(peer.connectionState);
    };
    // The guest adopts whatever channel the host's connection announces.
    peer.ondatachannel = ({ channel }) => {
      if (this.peer === peer) this.attachChannel(channel);
    };
  }

  peerStateChanged(state) {
    if (state === 'failed' || state === 'closed') this.lose();
    else if (state === 'disconnected' && this.state === State.connected) {
      this.setState(State.disconnected);
    } else if (state === 'connected' && this.state === State.disconnected) {
      this.setState(State.connected);
    }
  }

  attachChannel(channel) {
    this.channel = channel;
    channel.binaryType = 'arraybuffer';
    // A channel handed over already open may still deliver its "open" event: one ready text.
    let ready = false;
    const opened = () => {
      if (ready || this.channel !== channel) return;
      ready = true;
      this.channelOpened();
    };
    channel.onopen = opened;
    channel.onclose = () => {
      if (this.channel === channel) this.lose();
    };
    channel.onmessage = ({ data }) => {
      if (this.channel !== channel) return;
      if (this.liveness) this.liveness.lastHeard = Date.now();
      if (typeof data === 'string') this.handleText(data);
      else this.handleFrame(new Uint8Array(data));
    };
    if (channel.readyState === 'open') opened();
  }

  // The ready text, the greeting, then every download that is not settled, asked for again
  // from the bytes it holds.
  channelOpened() {
    this.everConnected = true;
    this.setState(State.connected);
    this.send(READY_TEXT);
    if (this.greeting) this.send(JSON.stringify({ type: 'hello', ...this.greeting }));
    // The first at once: a host that goes within the first second is noticed too.
    this.send(HEARTBEAT_TEXT);
    const now = Date.now();
    this.liveness = {
      heard: false,
      lastHeard: now,
      lastTick: now,
      timer: setInterval(() => this.beat(), HEARTBEAT_MS),
    };
    for (const [id, download] of this.downloads) this.request(id, download);
  }

  beat() {
    const liveness = this.liveness;
    const now = Date.now();
    if (now - liveness.lastTick > LATE_TICK_MS) liveness.lastHeard = now;
    liveness.lastTick = now;
    if (liveness.heard && now - liveness.lastHeard >= SILENCE_MS) {
      this.lose();
      return;
    }
    this.send(HEARTBEAT_TEXT);
  }

  // The connection ended without the host ending the share: the downloads wait for the next.
  lose() {
    if (this.closed || (this.peer === null && this.channel === null)) return;
    this.disconnect();
    this.setState(this.everConnected ? State.reconnecting : State.failed);
    this.dispatchEvent(new CustomEvent('lost'));
  }

  // Drops the connection, quietly: nothing it still delivers is looked at.
  disconnect() {
    const { peer, channel } = this;
    this.peer = null;
    this.channel = null;
    this.assembly = null;
    if (this.liveness) clearInterval(this.liveness.timer);
    this.liveness = null;
    try {
      channel?.close();
      peer?.close();
    } catch {
      // Already torn down.
    }
    // Their ends would have come on the old channel.
    for (const [id, download] of this.downloads) if (download.failed) this.downloads.delete(id);
  }

  handleText(text) {
    if (text === READY_TEXT) return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    switch (message.type) {
      case 'heartbeat':
        if (this.liveness) this.liveness.heard = true;
        break;
      case 'manifest':
        this.manifestStarted(message);
        break;
      case 'manifestPart':
        this.manifestContinued(message);
        break;
      case 'fileStart':
        this.fileStarted(message);
        break;
      case 'fileEnd':
        this.finish(message.id);
        break;
      case 'fileError':
        this.fileFailed(message);
        break;
      case 'sessionClosed':
        this.endedByHost();
        break;
      default:
    }
  }

  // A list that fits one message replaces the files at once; a longer one ("total" given)
  // is published once its last page is in.
  manifestStarted(message) {
    this.assembly = null;
    const files = sharedFiles(message.files ?? []);
    if (!files) return;
    const total = message.total ?? null;
    if (total === null) {
      if (idsAreUnique(files)) this.setFiles(files);
      return;
    }
    const plausible =
      Number.isSafeInteger(total) && total >= files.length && total <= MOST_MANIFEST_ENTRIES;
    if (!plausible) return;
    this.assembly = { total, files };
    this.manifestAssembled();
  }

  manifestContinued(message) {
    const assembly = this.assembly;
    if (!assembly) return;
    const files = sharedFiles(message.files);
    if (
      !files ||
      message.offset !== assembly.files.length ||
      assembly.files.length + files.length > assembly.total
    ) {
      this.assembly = null;
      return;
    }
    for (const file of files) assembly.files.push(file);
    this.manifestAssembled();
  }

  manifestAssembled() {
    if (this.assembly.files.length < this.assembly.total) return;
    const { files } = this.assembly;
    this.assembly = null;
    if (idsAreUnique(files)) this.setFiles(files);
  }

  // Something arrived for a download: its stall clock starts over.
  arrived(download) {
    download.lastArrival = Date.now();
    this.lastTraffic = download.lastArrival;
  }

  // A host that goes on from the offset asked for says so; one that does not sends the file
  // from its start, and what was kept of it goes.
  fileStarted({ id, size, offset = null }) {
    const download = this.downloads.get(id);
    if (!download) return;
    this.arrived(download);
    // A repeated start would count the bytes of one file twice.
    if (download.failed || download.expected !== null) return;
    if (!Number.isSafeInteger(size) || size < 0) return;
    if (size !== download.size) {
      this.fail(id, download, new Error(SIZE_CHANGED));
      return;
    }
    if (offset === null) {
      if (download.received > 0) download.sink.truncate();
      download.received = 0;
    } else if (offset !== download.askedOffset) {
      this.fail(id, download, new Error(RESUMED_ELSEWHERE));
      return;
    }
    download.expected = size;
    this.progress(id, download);
  }

  // The host stopped serving the file and sends nothing more for it, not even "fileEnd".
  fileFailed(message) {
    const download = this.downloads.get(message.id);
    if (!download) return;
    this.downloads.delete(message.id);
    this.arrived(download);
    if (!download.failed) this.fail(message.id, download, new Error(fileErrorText(message)));
  }

  handleFrame(bytes) {
    if (bytes.length === 0) return;
    const idLength = bytes[0];
    if (idLength === 0 || bytes.length <= 1 + idLength) return;
    const id = new TextDecoder().decode(bytes.subarray(1, 1 + idLength));
    const download = this.downloads.get(id);
    if (!download) return;
    this.arrived(download);
    if (download.expected === null || download.failed) return;
    const chunk = bytes.subarray(1 + idLength);
    if (chunk.length > MAX_FRAME_FILE_BYTES) {
      this.fail(id, download, new Error(TRANSFER_INCOMPLETE));
      return;
    }
    if (download.received + chunk.length > download.expected) {
      // More than announced can never complete; stop holding it now rather than at the end.
      this.fail(id, download, new Error(TOO_MUCH_DATA));
      return;
    }
    download.received += chunk.length;
    download.sink.write(chunk);
    this.progress(id, download);
  }

  progress(id, download) {
    const fraction =
      download.expected === 0 ? 1 : Math.min(1, download.received / download.expected);
    this.dispatchEvent(
      new CustomEvent('progress', {
        detail: { id, receivedBytes: download.received, totalBytes: download.expected, fraction },
      }),
    );
  }

  async finish(id) {
    const download = this.downloads.get(id);
    if (!download) return;
    this.downloads.delete(id);
    this.arrived(download);
    if (download.failed || download.expected === null) return;
    this.progress(id, download);
    if (download.received !== download.expected) {
      download.sink.abort();
      download.reject(new Error(TRANSFER_INCOMPLETE));
      return;
    }
    try {
      await download.sink.close();
      download.resolve();
    } catch (error) {
      download.reject(error);
    }
  }

  // A download that went wrong here: its sink is discarded at once, but the entry stays until
  // the host's "fileEnd", so that a new request cannot mix with the old one's frames.
  fail(id, download, error) {
    if (download.failed) return;
    download.failed = true;
    download.sink.abort();
    download.reject(error);
    if (download.userPaused || download.flowPaused) this.sendControl('resumeFile', id);
    download.userPaused = false;
    download.flowPaused = false;
    // The silence after which it is forgotten counts from here.
    download.lastArrival = Date.now();
  }

  // A download fails when nothing arrives for it for STALL_MS while it could move: not paused,
  // on an open channel; before its "fileStart" the host may still be busy with other files, so
  // anything arriving for any download counts. A failed one the host never ends is forgotten
  // after the same silence for it, so that the file can be asked for again.
  checkStalls() {
    const now = Date.now();
    const open = this.channel?.readyState === 'open';
    for (const [id, download] of this.downloads) {
      if (!open || download.userPaused || download.flowPaused) {
        download.lastArrival = now;
        continue;
      }
      const waiting = download.expected === null && !download.failed;
      const since = waiting
        ? Math.max(download.lastArrival, this.lastTraffic)
        : download.lastArrival;
      if (now - since < STALL_MS) continue;
      if (download.failed) this.downloads.delete(id);
      else this.fail(id, download, new Error(STALLED));
    }
    if (this.downloads.size === 0) this.stopStallChecks();
  }

  stopStallChecks() {
    clearInterval(this.stallTimer);
    this.stallTimer = null;
  }

  // False when there is no open channel: whatever was to go waits for the next one.
  send(text) {
    if (this.channel?.readyState !== 'open') return false;
    try {
      this.channel.send(text);
      return true;
    } catch {
      // Closing under us; its end follows.
      return false;
    }
  }

  sendControl(type, id) {
    this.send(JSON.stringify({ type, id }));
  }

  // Asks the host for the file from the bytes the download holds, and keeps a pause in force.
  request(id, download) {
    const offset = download.received;
    download.expected = null;
    download.askedOffset = offset;
    download.lastArrival = Date.now();
    this.send(JSON.stringify({ type: 'requestFile', id, ...(offset > 0 ? { offset } : {}) }));
    if (download.userPaused || download.flowPaused) this.sendControl('pauseFile', id);
  }

  // Resolves when the whole file went into the sink; rejects with the reason otherwise. Asked
  // for while the connection is being made again, it is asked for on the next channel.
  download(file, sink) {
    if (this.closed) return Promise.reject(new Error(SESSION_CLOSED));
    if (this.downloads.has(file.id)) return Promise.reject(new Error(ALREADY_DOWNLOADING));
    const download = {
      sink,
      size: file.size,
      expected: null,
      askedOffset: 0,
      received: 0,
      failed: false,
      userPaused: false,
      flowPaused: false,
      lastArrival: Date.now(),
    };
    const done = new Promise((resolve, reject) => {
      download.resolve = resolve;
      download.reject = reject;
    });
    this.downloads.set(file.id, download);
    if (this.channel?.readyState === 'open') this.request(file.id, download);
    this.stallTimer ??= setInterval(() => this.checkStalls(), STALL_CHECK_MS);
    // A failed write of the sink ends the download here.
    sink.onError = (error) => this.fail(file.id, download, error);
    return done;
  }

  isBusy(id) {
    return this.downloads.has(id);
  }

  // The host pauses while either the person or a slow sink asks for it.
  setPaused(id, reason, paused) {
    const download = this.downloads.get(id);
    if (!download || download.failed) return;
    const before = download.userPaused || download.flowPaused;
    download[reason] = paused;
    const after = download.userPaused || download.flowPaused;
    if (before !== after) this.sendControl(after ? 'pauseFile' : 'resumeFile', id);
  }

  endedByHost() {
    this.setFiles([]);
    this.close();
  }

  // reason: the sentence shown for an end the host did not announce, if any.
  close(reason = null) {
    if (this.closed) return;
    this.disconnect();
    this.closed = true;
    this.closeReason = reason;
    clearTimeout(this.expiryTimer);
    this.stopStallChecks();
    this.files = [];
    this.state = State.closed;
    this.dispatchEvent(new CustomEvent('state', { detail: State.closed }));
    this.dispatchEvent(new CustomEvent('files', { detail: [] }));
    for (const download of this.downloads.values()) {
      if (download.failed) continue;
      download.sink.abort();
      download.reject(new Error(SESSION_CLOSED));
    }
    this.downloads.clear();
  }
}
