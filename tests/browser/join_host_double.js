// A host that speaks the Internet share's handshake and data-channel protocol from a browser
// page, built on the join page's own record and envelope modules, so the join page's tests can
// steer the host (slow files, a share that expired, a stop in the middle of a download, several
// guests, a connection that goes dark) and let it misbehave as a hostile host would (see
// startHost's files). It speaks the extensions (heartbeat, offer generations, resume offsets),
// or only the first version of the protocol.
import { AnonymousUser, Database, resolveEndpoints } from '/join/firebase.js';
import { derivePassword, openEnvelope, sealEnvelope, sessionKey } from '/join/envelope.js';
import { encodeBase64Url } from '/join/join_link.js';

const FRAME_BYTES = 61440;
const HIGH_WATER_BYTES = 8 * 1048576;
const CLOSE_GRACE_MS = 100;
const READY_TEXT = 'taviloshare-ready-v1';
const HEARTBEAT_TEXT = JSON.stringify({ type: 'heartbeat' });
const HEARTBEAT_MS = 1000;
const SILENCE_MS = 4000;
const DRAIN_POLL_MS = 20;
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
//   detail, afterBytes }: before its "fileStart" unless afterBytes is given), never be
//   answered (ignored), or make the first channel serving it go dark once that many of its
//   bytes went out (cutAfterBytes): from then on nothing is sent on it, not even a heartbeat,
//   and nothing it receives is read, as when the network between the two is cut.
// expiresInMs may be negative. version 1 speaks only the first version: no heartbeat, no
// generation, one guest (the offer is cleared when its channel opens), offsets ignored; with
// honourOffset false a version-2 host serves every request from the start. mostGuests bounds
// the guests at once: while that many are connected the record says "full".
export async function startHost({
  files,
  password = '',
  expiresInMs = 600000,
  version = 2,
  honourOffset = true,
  mostGuests = 8,
}) {
  const extended = version >= 2;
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
    cut: false,
  }));
  const byId = new Map(catalogue.map((file) => [file.id, file]));
  const entries = catalogue.map(({ id, name, relativePath, size }) => ({ id, name, relativePath, size }));
  const sessionId = encodeBase64Url(crypto.getRandomValues(new Uint8Array(16)));
  const secret = crypto.getRandomValues(new Uint8Array(32));
  const key = await sessionKey({ sessionId, secret });
  const path = `sessions/${sessionId}`;
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const trimmed = password.trim();
  const passwordFields = trimmed
    ? {
        passwordProtected: true,
        passwordSalt: encodeBase64Url(salt),
        passwordVerifier: encodeBase64Url(await derivePassword(trimmed, salt)),
      }
    : { passwordProtected: false };
  const stamp = (generation) => (extended ? { generation } : {});

  // Every request and greeting seen, in order: { guest, type, id, offset } and { guest, hello }.
  const log = [];
  const guests = [];
  // The handshake of the offer in the record: { generation, peer, channel, answered, seen }.
  let pending = null;
  let generation = 0;
  let stopped = false;

  const publish = (handshake, candidate) =>
    sealEnvelope(key, 'host-candidate', {
      candidate: candidate.candidate,
      sdpMid: candidate.sdpMid,
      sdpMLineIndex: candidate.sdpMLineIndex,
      ...stamp(handshake.generation),
    }).then((envelope) => database.post(`${path}/candidates/host`, envelope));

  async function offerNext() {
    generation += 1;
    const peer = new RTCPeerConnection({ iceServers: [] });
    const channel = peer.createDataChannel('taviloshare-control-v1', { ordered: true });
    const handshake = { generation, peer, channel, answered: false, seen: new Set(), opened: false };
    pending = handshake;
    let published = false;
    const early = [];
    peer.onicecandidate = ({ candidate }) => {
      if (!candidate?.candidate || handshake.opened) return;
      if (published) publish(handshake, candidate);
      else early.push(candidate);
    };
    channel.onopen = () => guestArrived(handshake);
    await peer.setLocalDescription();
    const offer = await sealEnvelope(key, 'offer', {
      sdp: peer.localDescription.sdp,
      type: 'offer',
      ...passwordFields,
      ...stamp(generation),
    });
    if (generation === 1) {
      await database.put(path, {
        hostUid: user.uid,
        createdAt: { '.sv': 'timestamp' },
        expiresAt: Date.now() + expiresInMs,
        status: 'waiting',
        generation: 1,
        offer,
      });
    } else {
      await database.patch(path, {
        offer,
        generation,
        status: 'waiting',
        guestUid: null,
        answer: null,
        candidates: null,
      });
    }
    published = true;
    for (const candidate of early) await publish(handshake, candidate);
  }

  const openGuests = () => guests.filter((guest) => guest.open);

  // The record offers the next guest a place, or says there is none.
  async function offerPlace() {
    if (stopped) return;
    if (openGuests().length < mostGuests) {
      await offerNext();
      return;
    }
    pending = null;
    await database.patch(path, { offer: null, status: 'full', guestUid: null, answer: null, candidates: null });
  }

  async function handshakeChanged(record) {
    const handshake = pending;
    if (!record || !handshake) return;
    if (record.answer && !handshake.answered) {
      const answer = await openEnvelope(key, 'answer', record.answer).catch(() => null);
      const current = extended ? (answer?.generation ?? handshake.generation) : handshake.generation;
      if (answer && current === handshake.generation && !handshake.answered) {
        handshake.answered = true;
        await handshake.peer.setRemoteDescription({ type: answer.type, sdp: answer.sdp });
      }
    }
    if (!handshake.answered) return;
    for (const [pushKey, envelope] of Object.entries(record.candidates?.guest ?? {})) {
      if (handshake.seen.has(pushKey)) continue;
      handshake.seen.add(pushKey);
      const candidate = await openEnvelope(key, 'guest-candidate', envelope).catch(() => null);
      if (!candidate || (candidate.generation ?? handshake.generation) !== handshake.generation) continue;
      handshake.peer.addIceCandidate(candidate).catch(() => {});
    }
  }
  // One record at a time: candidates wait for the answer they belong to.
  let handling = Promise.resolve();
  const watch = database.watch(path, (record) => {
    handling = handling.then(() => handshakeChanged(record)).catch(() => {});
  });

  function send(guest, message) {
    if (guest.dark || guest.channel.readyState !== 'open') return false;
    guest.channel.send(message);
    return true;
  }

  async function sendManifest(guest) {
    for (const text of manifestMessages(entries)) {
      while (guest.channel.bufferedAmount > HIGH_WATER_BYTES) await pause(4);
      if (!send(guest, text)) return;
    }
    guest.manifestsSent += 1;
  }

  const sendFileError = (guest, { reason, detail }, id) =>
    send(guest, JSON.stringify({ type: 'fileError', id, reason, ...(detail ? { detail } : {}) }));

  async function serve(guest, id, offset) {
    const file = byId.get(id);
    if (!file || file.ignored) return;
    if (file.fileError && file.fileError.afterBytes === undefined) {
      sendFileError(guest, file.fileError, id);
      return;
    }
    const resumed = extended && honourOffset && Number.isSafeInteger(offset) && offset > 0 && offset <= file.size;
    const from = resumed ? offset : 0;
    const start = { type: 'fileStart', id, size: file.announcedSize ?? file.size, ...(resumed ? { offset } : {}) };
    if (!send(guest, JSON.stringify(start))) return;
    const idBytes = new TextEncoder().encode(id);
    const length = file.fileError?.afterBytes ?? file.sentSize ?? file.size;
    for (let position = from; position < length; position += FRAME_BYTES) {
      while (guest.paused.has(id)) await new Promise((resolve) => guest.wakers.set(id, resolve));
      while (guest.channel.bufferedAmount > HIGH_WATER_BYTES) await pause(4);
      const chunk = file.bytes.subarray(position, Math.min(length, position + FRAME_BYTES));
      const frame = new Uint8Array(1 + idBytes.length + chunk.length);
      frame[0] = idBytes.length;
      frame.set(idBytes, 1);
      frame.set(chunk, 1 + idBytes.length);
      if (!send(guest, frame)) return;
      file.sent += chunk.length;
      if (!file.cut && position + chunk.length >= file.cutAfterBytes) {
        file.cut = true;
        guest.dark = true;
        // Frames handed to the channel before still go out; the silence starts after them.
        while (guest.channel.bufferedAmount > 0) await pause(DRAIN_POLL_MS);
        file.silentFrom = Date.now();
        return;
      }
      await pause(file.frameDelayMs ?? 0);
    }
    if (file.fileError) sendFileError(guest, file.fileError, id);
    else if (!file.stall) send(guest, JSON.stringify({ type: 'fileEnd', id }));
  }

  function leave(guest) {
    if (!guest.open) return;
    guest.open = false;
    clearInterval(guest.heartbeat);
    guest.channel.close();
    guest.peer.close();
    if (extended && pending === null) offerPlace();
  }

  function guestArrived(handshake) {
    handshake.opened = true;
    const { peer, channel } = handshake;
    const guest = {
      number: guests.length + 1,
      generation: handshake.generation,
      peer,
      channel,
      open: true,
      dark: false,
      hello: null,
      paused: new Set(),
      wakers: new Map(),
      readyTexts: 0,
      readyAnswered: false,
      manifestsSent: 0,
      heard: false,
      lastHeard: Date.now(),
      heartbeat: null,
    };
    guests.push(guest);
    channel.binaryType = 'arraybuffer';
    channel.onclose = () => leave(guest);
    peer.onconnectionstatechange = () => {
      if (['failed', 'closed'].includes(peer.connectionState)) leave(guest);
    };
    channel.onmessage = ({ data }) => {
      if (guest.dark) return;
      guest.lastHeard = Date.now();
      // The ready text is answered once, and not while the list is still going out.
      if (data === READY_TEXT) {
        guest.readyTexts += 1;
        if (!guest.readyAnswered && guest.manifestsSent > 0) sendManifest(guest);
        guest.readyAnswered = true;
        return;
      }
      const message = JSON.parse(data);
      if (message.type === 'heartbeat') guest.heard = true;
      else if (message.type === 'hello') {
        guest.hello = { guestId: message.guestId, device: message.device };
        log.push({ guest: guest.number, hello: guest.hello });
      } else if (message.type === 'requestFile') {
        log.push({ guest: guest.number, type: 'requestFile', id: message.id, offset: message.offset });
        serve(guest, message.id, message.offset);
      } else if (message.type === 'pauseFile') guest.paused.add(message.id);
      else if (message.type === 'resumeFile') {
        guest.paused.delete(message.id);
        guest.wakers.get(message.id)?.();
      }
    };
    send(guest, READY_TEXT);
    if (extended) send(guest, HEARTBEAT_TEXT);
    sendManifest(guest);
    if (extended) {
      guest.heartbeat = setInterval(() => {
        if (guest.dark) return;
        if (guest.heard && Date.now() - guest.lastHeard >= SILENCE_MS) leave(guest);
        else send(guest, HEARTBEAT_TEXT);
      }, HEARTBEAT_MS);
      offerPlace();
    } else {
      pending = null;
      database.patch(path, { offer: null, answer: null, candidates: null, status: 'connected' });
    }
  }

  await offerNext();

  const fragment = `${sessionId}.${encodeBase64Url(secret)}`;
  return {
    link: `https://join.example/join#${fragment}`,
    // Worked out when asked: a share of many files would wait for all of them.
    digest(name) {
      const file = catalogue.find((entry) => entry.name === name);
      return digest(file.bytes.subarray(0, file.size));
    },
    // Bytes of the file sent to all guests together.
    sent: (id) => byId.get(id).sent,
    // When the last bytes sent on the channel that went dark had left it.
    silentFrom: (id) => byId.get(id).silentFrom,
    log: () => log,
    guests: () =>
      guests.map(({ number, generation: g, open, hello }) => ({ number, generation: g, open, hello })),
    generation: () => generation,
    readyTexts: () => guests.reduce((sum, guest) => sum + guest.readyTexts, 0),
    manifestsSent: () => guests.reduce((sum, guest) => sum + guest.manifestsSent, 0),
    sendManifest: () => Promise.all(openGuests().map(sendManifest)),
    bufferedAmount: () => openGuests().reduce((sum, guest) => sum + guest.channel.bufferedAmount, 0),
    isPaused: (id) => openGuests().some((guest) => guest.paused.has(id)),
    async stop() {
      stopped = true;
      const told = openGuests().filter((guest) => send(guest, JSON.stringify({ type: 'sessionClosed' })));
      if (told.length > 0) await pause(CLOSE_GRACE_MS);
      watch.stop();
      for (const guest of openGuests()) leave(guest);
      pending?.peer.close();
      await database.write('DELETE', path);
    },
  };
}
