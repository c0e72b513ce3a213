// The guest's side of an Internet share: the join through the session record, then the
// data-channel protocol (manifest, file requests, frames, pause and resume, close).
import {
  JoinRefusal,
  checkOfferPassword,
  openEnvelope,
  sealEnvelope,
  sessionKey,
} from './envelope.js';
import { escapeText } from './format.js';
import { RelayWatch, iceServersFor } from './relay.js';

export const NOT_FOUND = 'This Internet share was not found or has expired.';
export const EXPIRED = 'This Internet share has expired.';
export const ALREADY_JOINED = 'This Internet share is already connected to another device.';
const READY_TEXT = 'taviloshare-ready-v1';
const TRANSFER_INCOMPLETE = 'The transfer ended before the complete file arrived.';
const SESSION_CLOSED = 'The session was closed.';
const NOT_READY = 'The direct connection is not ready.';
const ALREADY_DOWNLOADING = 'This file is already downloading.';
const FILE_GONE = 'This file is no longer available on the host.';
const FILE_UNREADABLE = 'The host could not read this file';
const SIZE_CHANGED =
  'The host announced a different size for this file than its file list; the download was stopped.';
const TOO_MUCH_DATA = "The host sent more data than the file's size; the download was stopped.";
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

export const State = Object.freeze({
  preparing: 'preparing',
  connecting: 'connecting',
  connected: 'connected',
  disconnected: 'disconnected',
  failed: 'failed',
  closed: 'closed',
});

const PEER_STATES = {
  connecting: State.connecting,
  connected: State.connected,
  disconnected: State.disconnected,
  failed: State.failed,
};

function candidatePayload(candidate) {
  return {
    candidate: candidate.candidate,
    sdpMid: candidate.sdpMid ?? null,
    sdpMLineIndex: candidate.sdpMLineIndex ?? null,
  };
}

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

// Joins the share of the token: reads and checks the record, answers the host's offer and
// starts listening. Refusals are JoinRefusal with the sentence the guest reads.
export async function joinShare({ token, password, database, settings }) {
  const recordPath = `sessions/${token.sessionId}`;
  const record = await database.get(recordPath);
  if (record === null || typeof record !== 'object') throw new JoinRefusal(NOT_FOUND, 'link');
  const expiresAt = Number(record.expiresAt);
  // A record without a readable expiry counts as expired.
  if (!(Date.now() <= expiresAt)) throw new JoinRefusal(EXPIRED, 'link');
  // The host removes the offer once a guest's channel is open.
  if (record.offer === undefined || record.offer === null) {
    throw new JoinRefusal(ALREADY_JOINED, 'link');
  }
  const key = await sessionKey(token);
  const offer = await openEnvelope(key, 'offer', record.offer);
  await checkOfferPassword(offer, password);

  const iceServers = await iceServersFor({ settings, database, expiresAt });
  const peer = new RTCPeerConnection({ iceServers });
  const session = new GuestSession({ peer, database, recordPath, key, expiresAt });
  session.relay = new RelayWatch(peer, iceServers);
  try {
    peer.onicecandidate = ({ candidate }) => {
      if (!candidate?.candidate) return;
      // A candidate that cannot be published is dropped; others may still connect.
      sealEnvelope(key, 'guest-candidate', candidatePayload(candidate))
        .then((envelope) => database.post(`${recordPath}/candidates/guest`, envelope))
        .catch(() => {});
    };
    await database.put(`${recordPath}/guestUid`, database.user.uid);
    await peer.setRemoteDescription({ type: offer.type, sdp: offer.sdp });
    await peer.setLocalDescription(await peer.createAnswer());
    const answer = await sealEnvelope(key, 'answer', {
      sdp: peer.localDescription.sdp,
      type: peer.localDescription.type,
    });
    await database.patch(recordPath, { answer, status: 'connecting' });
    session.listen();
    // The channel may already be open by now; a late "connecting" would hide it.
    if (session.state === State.preparing) session.setState(State.connecting);
    return session;
  } catch (error) {
    session.close();
    throw error;
  }
}

// One joined share. Emits "state", "files" and "progress" events; downloads deliver their
// bytes to a sink ({ write(chunk), close(), abort() }).
export class GuestSession extends EventTarget {
  constructor({ peer, database, recordPath, key, expiresAt }) {
    super();
    this.peer = peer;
    this.database = database;
    this.recordPath = recordPath;
    this.key = key;
    this.expiresAt = expiresAt;
    this.state = State.preparing;
    this.files = [];
    this.channel = null;
    this.closed = false;
    this.watch = null;
    this.seenCandidates = new Set();
    this.downloads = new Map();
    // A file list arriving in pages: { total, files } until all its entries are in.
    this.assembly = null;
    // When anything last arrived for any download.
    this.lastTraffic = Date.now();
    this.stallTimer = null;
    this.expiryTimer = setTimeout(() => this.close(), Math.max(0, expiresAt - Date.now()));
    peer.onconnectionstatechange = () => {
      const state = PEER_STATES[peer.connectionState];
      if (state) this.setState(state);
    };
    // The guest adopts whatever channel the host's connection announces.
    peer.ondatachannel = ({ channel }) => this.attachChannel(channel);
  }

  listen() {
    this.watch = this.database.watch(this.recordPath, (record) => this.recordChanged(record));
  }

  recordChanged(record) {
    if (this.closed) return;
    // The host deletes the record when its share ends.
    if (record === null) {
      this.endedByHost();
      return;
    }
    const candidates = record.candidates?.host ?? {};
    for (const [pushKey, envelope] of Object.entries(candidates)) {
      if (this.seenCandidates.has(pushKey)) continue;
      this.seenCandidates.add(pushKey);
      openEnvelope(this.key, 'host-candidate', envelope)
        .then((payload) =>
          this.peer.addIceCandidate({
            candidate: payload.candidate,
            sdpMid: payload.sdpMid ?? null,
            sdpMLineIndex: payload.sdpMLineIndex ?? null,
          }),
        )
        .catch(() => {});
    }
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

  attachChannel(channel) {
    this.channel = channel;
    channel.binaryType = 'arraybuffer';
    // A channel handed over already open may still deliver its "open" event: one ready text.
    let ready = false;
    const opened = () => {
      this.setState(State.connected);
      if (ready) return;
      ready = true;
      channel.send(READY_TEXT);
    };
    channel.onopen = opened;
    channel.onclose = () => this.setState(State.disconnected);
    channel.onmessage = ({ data }) => {
      if (typeof data === 'string') this.handleText(data);
      else this.handleFrame(new Uint8Array(data));
    };
    if (channel.readyState === 'open') opened();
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

  fileStarted({ id, size }) {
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
    download.expected = size;
    download.received = 0;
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

  send(text) {
    if (this.channel?.readyState !== 'open') throw new Error(NOT_READY);
    this.channel.send(text);
  }

  sendControl(type, id) {
    try {
      this.send(JSON.stringify({ type, id }));
    } catch {
      // The channel is gone; the session's end settles the download.
    }
  }

  // Resolves when the whole file went into the sink; rejects with the reason otherwise.
  download(file, sink) {
    if (this.downloads.has(file.id)) return Promise.reject(new Error(ALREADY_DOWNLOADING));
    const download = {
      sink,
      size: file.size,
      expected: null,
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
    try {
      this.send(JSON.stringify({ type: 'requestFile', id: file.id }));
    } catch (error) {
      return Promise.reject(error);
    }
    this.downloads.set(file.id, download);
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

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.expiryTimer);
    this.stopStallChecks();
    this.assembly = null;
    this.watch?.stop();
    try {
      this.channel?.close();
      this.peer.close();
    } catch {
      // Already torn down.
    }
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
