// A host that speaks the Internet share's handshake and data-channel protocol from a browser
// page, built on the join page's own record and envelope modules, so the join page's tests can
// steer the host (slow files, a share that expired, a stop in the middle of a download) and
// let it misbehave as a hostile host would (see startHost's files).
import { AnonymousUser, Database, resolveEndpoints } from '/join/firebase.js';
import { derivePassword, openEnvelope, sealEnvelope, sessionKey } from '/join/envelope.js';
import { encodeBase64Url } from '/join/join_link.js';

const FRAME_BYTES = 61440;
const HIGH_WATER_BYTES = 8 * 1048576;
const CLOSE_GRACE_MS = 100;
// A list longer than one message goes in pages of at most this much JSON.
const MOST_MESSAGE_BYTES = 65536;
const MOST_PAGE_BYTES = 64000;

function randomBytes(length) {
  const bytes = new Uint8Array(length);
  for (let offset = 0; offset < length; offset += 65536) {
    crypto.getRandomValues(bytes.subarray(offset, offset + 65536));
  }
  return bytes;
}

async function digest(bytes) {
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...hash].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const utf8Length = (text) => new TextEncoder().encode(text).length;

// The list as one "manifest" when it fits one message, otherwise a first page with "total"
// and "manifestPart" pages, each filled greedily up to MOST_PAGE_BYTES.
function manifestMessages(entries) {
  const whole = JSON.stringify({ type: 'manifest', files: entries });
  if (utf8Length(whole) <= MOST_MESSAGE_BYTES) return [whole];
  const total = entries.length;
  const envelope = utf8Length(JSON.stringify({ type: 'manifestPart', offset: total, files: [] }));
  const pages = [];
  let page = [];
  let pageBytes = envelope + utf8Length(`,"total":${total}`);
  for (const entry of entries) {
    const entryBytes = utf8Length(JSON.stringify(entry)) + 1;
    if (page.length > 0 && pageBytes + entryBytes > MOST_PAGE_BYTES) {
      pages.push(page);
      page = [];
      pageBytes = envelope;
    }
    page.push(entry);
    pageBytes += entryBytes;
  }
  pages.push(page);
  let offset = 0;
  return pages.map((files, index) => {
    const text =
      index === 0
        ? JSON.stringify({ type: 'manifest', files, total })
        : JSON.stringify({ type: 'manifestPart', offset, files });
    offset += files.length;
    return text;
  });
}

// files: [{ id, relativePath, size, frameDelayMs, ...misbehaviour }], where a file may
//   announce another size in its "fileStart" (announcedSize), send another number of bytes
//   (sentSize), stop without "fileEnd" after them (stall), answer with "fileError" ({ reason,
//   detail, afterBytes }: before its "fileStart" unless afterBytes is given), or never be
//   answered (ignored). expiresInMs may be negative.
export async function startHost({ files, password = '', expiresInMs = 600000 }) {
  const config = await (await fetch('/join/config.json')).json();
  const endpoints = resolveEndpoints(config, location.origin);
  const user = new AnonymousUser(endpoints);
  await user.signIn();
  const database = new Database(endpoints, user);

  const catalogue = files.map((file) => ({
    ...file,
    name: file.relativePath.split('/').pop(),
    bytes: randomBytes(Math.max(file.size, file.sentSize ?? 0)),
    sent: 0,
  }));
  const sessionId = encodeBase64Url(crypto.getRandomValues(new Uint8Array(16)));
  const secret = crypto.getRandomValues(new Uint8Array(32));
  const key = await sessionKey({ sessionId, secret });
  const path = `sessions/${sessionId}`;
  const peer = new RTCPeerConnection({ iceServers: [] });
  const channel = peer.createDataChannel('taviloshare-control-v1', { ordered: true });

  let published = false;
  const early = [];
  const publish = (candidate) =>
    sealEnvelope(key, 'host-candidate', {
      candidate: candidate.candidate,
      sdpMid: candidate.sdpMid,
      sdpMLineIndex: candidate.sdpMLineIndex,
    }).then((envelope) => database.post(`${path}/candidates/host`, envelope));
  peer.onicecandidate = ({ candidate }) => {
    if (!candidate?.candidate) return;
    if (published) publish(candidate);
    else early.push(candidate);
  };
  await peer.setLocalDescription();
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const trimmed = password.trim();
  const passwordFields = trimmed
    ? {
        passwordProtected: true,
        passwordSalt: encodeBase64Url(salt),
        passwordVerifier: encodeBase64Url(await derivePassword(trimmed, salt)),
      }
    : { passwordProtected: false };
  const offer = await sealEnvelope(key, 'offer', {
    sdp: peer.localDescription.sdp,
    type: 'offer',
    ...passwordFields,
  });
  await database.put(path, {
    hostUid: user.uid,
    createdAt: { '.sv': 'timestamp' },
    expiresAt: Date.now() + expiresInMs,
    status: 'waiting',
    generation: 1,
    offer,
  });
  published = true;
  for (const candidate of early) await publish(candidate);

  let answered = false;
  const seen = new Set();
  const watch = database.watch(path, async (record) => {
    if (!record) return;
    if (record.answer && !answered) {
      answered = true;
      await peer.setRemoteDescription(await openEnvelope(key, 'answer', record.answer));
    }
    for (const [pushKey, envelope] of Object.entries(record.candidates?.guest ?? {})) {
      if (seen.has(pushKey)) continue;
      seen.add(pushKey);
      const candidate = await openEnvelope(key, 'guest-candidate', envelope);
      peer.addIceCandidate(candidate).catch(() => {});
    }
  });

  const paused = new Set();
  const wakers = new Map();
  const byId = new Map(catalogue.map((file) => [file.id, file]));
  let manifestsSent = 0;
  async function sendManifest() {
    const entries = catalogue.map(({ id, name, relativePath, size }) => ({
      id,
      name,
      relativePath,
      size,
    }));
    for (const text of manifestMessages(entries)) {
      while (channel.bufferedAmount > HIGH_WATER_BYTES) await pause(4);
      if (channel.readyState !== 'open') return;
      channel.send(text);
    }
    manifestsSent += 1;
  }
  const sendFileError = ({ reason, detail }, id) =>
    channel.send(JSON.stringify({ type: 'fileError', id, reason, ...(detail ? { detail } : {}) }));
  async function serve(id) {
    const file = byId.get(id);
    if (!file || file.ignored) return;
    if (file.fileError && file.fileError.afterBytes === undefined) {
      sendFileError(file.fileError, id);
      return;
    }
    channel.send(JSON.stringify({ type: 'fileStart', id, size: file.announcedSize ?? file.size }));
    const idBytes = new TextEncoder().encode(id);
    const length = file.fileError?.afterBytes ?? file.sentSize ?? file.size;
    for (let offset = 0; offset < length; offset += FRAME_BYTES) {
      while (paused.has(id)) await new Promise((resolve) => wakers.set(id, resolve));
      while (channel.bufferedAmount > HIGH_WATER_BYTES) await pause(4);
      if (channel.readyState !== 'open') return;
      const chunk = file.bytes.subarray(offset, Math.min(length, offset + FRAME_BYTES));
      const frame = new Uint8Array(1 + idBytes.length + chunk.length);
      frame[0] = idBytes.length;
      frame.set(idBytes, 1);
      frame.set(chunk, 1 + idBytes.length);
      channel.send(frame);
      file.sent += chunk.length;
      await pause(file.frameDelayMs ?? 0);
    }
    if (file.fileError) sendFileError(file.fileError, id);
    else if (!file.stall) channel.send(JSON.stringify({ type: 'fileEnd', id }));
  }
  // The ready text is answered once, and not while the list is still going out.
  let readyAnswered = false;
  let readyTexts = 0;
  channel.onopen = () => {
    channel.send('taviloshare-ready-v1');
    sendManifest();
    database.patch(path, { offer: null, answer: null, candidates: null, status: 'connected' });
  };
  channel.onmessage = ({ data }) => {
    if (data === 'taviloshare-ready-v1') {
      readyTexts += 1;
      if (!readyAnswered && manifestsSent > 0) sendManifest();
      readyAnswered = true;
      return;
    }
    const message = JSON.parse(data);
    if (message.type === 'requestFile') serve(message.id);
    else if (message.type === 'pauseFile') paused.add(message.id);
    else if (message.type === 'resumeFile') {
      paused.delete(message.id);
      wakers.get(message.id)?.();
    }
  };

  const fragment = `${sessionId}.${encodeBase64Url(secret)}`;
  return {
    link: `https://join.example/join#${fragment}`,
    // Worked out when asked: a share of many files would wait for all of them.
    digest(name) {
      const file = catalogue.find((entry) => entry.name === name);
      return digest(file.bytes.subarray(0, file.size));
    },
    sent: (id) => byId.get(id).sent,
    readyTexts: () => readyTexts,
    manifestsSent: () => manifestsSent,
    sendManifest,
    bufferedAmount: () => channel.bufferedAmount,
    isPaused: (id) => paused.has(id),
    async stop() {
      if (channel.readyState === 'open') {
        channel.send(JSON.stringify({ type: 'sessionClosed' }));
        await pause(CLOSE_GRACE_MS);
      }
      watch.stop();
      channel.close();
      peer.close();
      await database.write('DELETE', path);
    },
  };
}
