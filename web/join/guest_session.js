// The guest's side of an Internet share: the join through the session record, then the
// data-channel protocol (manifest, file requests, frames, pause and resume, close).
import {
  JoinRefusal,
  checkOfferPassword,
  openEnvelope,
  sealEnvelope,
  sessionKey,
} from './envelope.js';

export const NOT_FOUND = 'This Internet share was not found or has expired.';
export const EXPIRED = 'This Internet share has expired.';
export const ALREADY_JOINED = 'This Internet share is already connected to another device.';
const READY_TEXT = 'taviloshare-ready-v1';
const TRANSFER_INCOMPLETE = 'The transfer ended before the complete file arrived.';
const SESSION_CLOSED = 'The session was closed.';
const NOT_READY = 'The direct connection is not ready.';
const ALREADY_DOWNLOADING = 'This file is already downloading.';
// The host never sends more than this per frame; anything larger is not ours.
const MAX_FRAME_FILE_BYTES = 61440;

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
export async function joinShare({ token, password, database, stunHosts }) {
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

  const iceServers = stunHosts.length
    ? [{ urls: stunHosts.map((host) => `stun:${host}:19302`) }]
    : [];
  const peer = new RTCPeerConnection({ iceServers });
  const session = new GuestSession({ peer, database, recordPath, key, expiresAt });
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
    const opened = () => {
      this.setState(State.connected);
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
      case 'manifest': {
        const files = message.files ?? [];
        if (Array.isArray(files) && files.every(isSharedFile)) {
          this.setFiles(files.map(({ id, name, relativePath, size }) => ({ id, name, relativePath, size })));
        }
        break;
      }
      case 'fileStart': {
        const download = this.downloads.get(message.id);
        if (download && Number.isSafeInteger(message.size) && message.size >= 0) {
          download.expected = message.size;
          download.received = 0;
          this.progress(message.id, download);
        }
        break;
      }
      case 'fileEnd':
        this.finish(message.id);
        break;
      case 'sessionClosed':
        this.endedByHost();
        break;
      default:
    }
  }

  handleFrame(bytes) {
    if (bytes.length === 0) return;
    const idLength = bytes[0];
    if (idLength === 0 || bytes.length <= 1 + idLength) return;
    const id = new TextDecoder().decode(bytes.subarray(1, 1 + idLength));
    const download = this.downloads.get(id);
    if (!download || download.expected === null || download.failed) return;
    const chunk = bytes.subarray(1 + idLength);
    if (chunk.length > MAX_FRAME_FILE_BYTES || download.received + chunk.length > download.expected) {
      // More than announced can never complete; stop holding it now rather than at the end.
      this.fail(id, download, new Error(TRANSFER_INCOMPLETE));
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
    download.failed = true;
    download.sink.abort();
    download.reject(error);
    if (download.userPaused || download.flowPaused) this.sendControl('resumeFile', id);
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
      expected: null,
      received: 0,
      failed: false,
      userPaused: false,
      flowPaused: false,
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
