// A host that speaks the Internet share's handshake and data-channel protocol from a browser
// page, built on the join page's own record and envelope modules, so the join page's tests can
// steer the host (slow files, a share that expired, a stop in the middle of a download).
import { AnonymousUser, Database, resolveEndpoints } from '/join/firebase.js';
import { derivePassword, openEnvelope, sealEnvelope, sessionKey } from '/join/envelope.js';
import { encodeBase64Url } from '/join/join_link.js';

const FRAME_BYTES = 61440;
const HIGH_WATER_BYTES = 8 * 1048576;
const CLOSE_GRACE_MS = 100;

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

// files: [{ id, relativePath, size, frameDelayMs }]; expiresInMs may be negative.
export async function startHost({ files, password = '', expiresInMs = 600000 }) {
  const config = await (await fetch('/join/config.json')).json();
  const endpoints = resolveEndpoints(config, location.origin);
  const user = new AnonymousUser(endpoints);
  await user.signIn();
  const database = new Database(endpoints, user);

  const catalogue = files.map((file) => ({
    ...file,
    name: file.relativePath.split('/').pop(),
    bytes: randomBytes(file.size),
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
  const sendManifest = () =>
    channel.send(
      JSON.stringify({
        type: 'manifest',
        files: catalogue.map(({ id, name, relativePath, size }) => ({ id, name, relativePath, size })),
      }),
    );
  async function serve(id) {
    const file = catalogue.find((entry) => entry.id === id);
    if (!file) return;
    channel.send(JSON.stringify({ type: 'fileStart', id, size: file.size }));
    const idBytes = new TextEncoder().encode(id);
    for (let offset = 0; offset < file.size; offset += FRAME_BYTES) {
      while (paused.has(id)) await new Promise((resolve) => wakers.set(id, resolve));
      while (channel.bufferedAmount > HIGH_WATER_BYTES) await pause(4);
      if (channel.readyState !== 'open') return;
      const chunk = file.bytes.subarray(offset, offset + FRAME_BYTES);
      const frame = new Uint8Array(1 + idBytes.length + chunk.length);
      frame[0] = idBytes.length;
      frame.set(idBytes, 1);
      frame.set(chunk, 1 + idBytes.length);
      channel.send(frame);
      file.sent += chunk.length;
      await pause(file.frameDelayMs ?? 0);
    }
    channel.send(JSON.stringify({ type: 'fileEnd', id }));
  }
  channel.onopen = () => {
    channel.send('taviloshare-ready-v1');
    sendManifest();
    database.patch(path, { offer: null, answer: null, candidates: null, status: 'connected' });
  };
  channel.onmessage = ({ data }) => {
    if (data === 'taviloshare-ready-v1') {
      sendManifest();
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
    digests: Object.fromEntries(
      await Promise.all(catalogue.map(async (file) => [file.name, await digest(file.bytes)])),
    ),
    sent: (id) => catalogue.find((file) => file.id === id).sent,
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
