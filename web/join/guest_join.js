// Joining a share through its session record, and joining it again by itself whenever the
// connection is lost while the share lives: the offer of the current generation, the answer and
// the candidates, the password check this tab passed for the link, and the guest's greeting.
import {
  JoinRefusal,
  checkOfferPassword,
  openEnvelope,
  sealEnvelope,
  sessionKey,
} from './envelope.js';
import { EXPIRED, GuestSession, State } from './guest_session.js';
import { decodeBase64UrlTolerant, encodeBase64Url } from './join_link.js';
import { RelayWatch, iceServersFor } from './relay.js';

export const NOT_FOUND = 'This Internet share was not found or has expired.';
export const ALREADY_JOINED = 'This Internet share is already connected to another device.';
export const FULL =
  'This Internet share is serving as many devices as it can at once; try again when one of them ' +
  'has finished.';
export const PASSWORD_CHANGED =
  'This Internet share now asks for another password. Open its link again to enter it.';
// The waits before the attempts to join again, the last one repeated until the share ends.
const REJOIN_DELAYS_MS = [250, 500, 1000];
// An attempt whose channel has not opened this long after it began is given up, whatever the
// network does meanwhile.
const ATTEMPT_MS = 15000;
const GUEST_ID_BYTES = 16;
const MOST_DEVICE_CHARACTERS = 64;
const MEMORY_PREFIX = 'taviloshare.guest.';

// The guest ids whose locks this page holds.
const heldGuestIds = new Set();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function candidatePayload(candidate) {
  return {
    candidate: candidate.candidate,
    sdpMid: candidate.sdpMid ?? null,
    sdpMLineIndex: candidate.sdpMLineIndex ?? null,
  };
}

// One way of writing the same bytes, or null for text that is not base64url.
function canonicalBase64(text) {
  const bytes = typeof text === 'string' ? decodeBase64UrlTolerant(text) : null;
  return bytes ? encodeBase64Url(bytes) : null;
}

// What this tab keeps for one link across reloads (sessionStorage): the guest's id, and the
// password check it passed as the offer's salt and verifier, never the password. Where the
// browser refuses storage, it lasts as long as the page.
export class LinkMemory {
  constructor(sessionId, storage = globalThis.sessionStorage) {
    this.key = `${MEMORY_PREFIX}${sessionId}`;
    this.storage = storage;
    this.value = {};
    try {
      const kept = JSON.parse(storage?.getItem(this.key) ?? '{}');
      if (kept !== null && typeof kept === 'object') this.value = kept;
    } catch {
      // Unreadable or refused: start afresh.
    }
  }

  save() {
    try {
      this.storage?.setItem(this.key, JSON.stringify(this.value));
    } catch {
      // Refused (a private window, a full store): kept for this page only.
    }
  }

  // The guest's id, held by a lock while the page lives: a duplicated tab starts with a copy of
  // this tab's storage, and would otherwise pass for this very guest; finding the id held, it
  // draws its own. A reload lets go of the lock as the old page goes.
  async claimGuestId(locks = globalThis.navigator?.locks) {
    for (;;) {
      if (typeof this.value.guestId !== 'string') {
        const bytes = crypto.getRandomValues(new Uint8Array(GUEST_ID_BYTES));
        this.value.guestId = encodeBase64Url(bytes);
        this.save();
      }
      const id = this.value.guestId;
      if (!locks || heldGuestIds.has(id)) return id;
      const held = await new Promise((resolve) => {
        locks
          .request(`${MEMORY_PREFIX}${id}`, { ifAvailable: true }, (lock) => {
            resolve(lock !== null);
            // Kept until the page goes.
            return lock ? new Promise(() => {}) : undefined;
          })
          .catch(() => resolve(true));
      });
      if (held) {
        heldGuestIds.add(id);
        return id;
      }
      delete this.value.guestId;
    }
  }

  passedCheckOf(offer) {
    const kept = this.value.passwordCheck;
    return (
      kept?.salt !== undefined &&
      kept.salt === canonicalBase64(offer.passwordSalt) &&
      kept.verifier === canonicalBase64(offer.passwordVerifier)
    );
  }

  rememberCheckOf(offer) {
    this.value.passwordCheck = {
      salt: canonicalBase64(offer.passwordSalt),
      verifier: canonicalBase64(offer.passwordVerifier),
    };
    this.save();
  }
}

// "Firefox on Linux": the browser and the system, for the host's list of guests.
export function deviceText(agent = globalThis.navigator) {
  const hints = agent?.userAgentData;
  const ua = agent?.userAgent ?? '';
  let browser = null;
  if (hints?.brands?.length) {
    const named = hints.brands
      .map(({ brand }) => brand)
      .filter((brand) => !/not.?a.?brand/i.test(brand));
    browser = named.find((brand) => brand !== 'Chromium') ?? named[0] ?? null;
  }
  browser ??=
    [
      [/Edg(e|A|iOS)?\//, 'Edge'],
      [/OPR\//, 'Opera'],
      [/(Firefox|FxiOS)\//, 'Firefox'],
      [/(Chrome|CriOS)\//, 'Chrome'],
      [/Safari\//, 'Safari'],
    ].find(([pattern]) => pattern.test(ua))?.[1] ?? 'A browser';
  const system =
    hints?.platform ||
    [
      [/Android/, 'Android'],
      [/iPhone|iPad|iPod/, 'iOS'],
      [/CrOS/, 'ChromeOS'],
      [/Mac OS X|Macintosh/, 'macOS'],
      [/Windows/, 'Windows'],
      [/Linux/, 'Linux'],
    ].find(([pattern]) => pattern.test(ua))?.[1];
  const text = system ? `${browser} on ${system}` : browser;
  return [...text].slice(0, MOST_DEVICE_CHARACTERS).join('');
}

// Joins the share of the token: reads and checks the record, answers the host's offer and
// starts listening. Refusals are JoinRefusal with the sentence the guest reads. The session
// that comes back joins again by itself after a lost connection.
export async function joinShare({ token, password, database, settings, memory }) {
  const joiner = new Joiner({
    token,
    key: await sessionKey(token),
    database,
    settings,
    memory: memory ?? new LinkMemory(token.sessionId),
  });
  return joiner.join(password);
}

class Joiner {
  constructor({ token, key, database, settings, memory }) {
    this.recordPath = `sessions/${token.sessionId}`;
    this.key = key;
    this.database = database;
    this.settings = settings;
    this.memory = memory;
    this.session = null;
    this.watch = null;
    // The latest record the watch saw.
    this.record = null;
    // The attempt under way or the last one: { peer, generation, seen, ready }.
    this.attempt = null;
    this.rejoining = false;
    // Counts the attempts to join again; one that a newer attempt replaced stops where it is.
    this.turns = 0;
  }

  // The record with an offer to answer, or the refusal that stands in the way.
  async readRecord() {
    const record = await this.database.get(this.recordPath);
    if (record === null || typeof record !== 'object') throw new JoinRefusal(NOT_FOUND, 'link');
    const expiresAt = Number(record.expiresAt);
    // A record without a readable expiry counts as expired.
    if (!(Date.now() <= expiresAt)) throw new JoinRefusal(EXPIRED, 'link');
    if (record.offer === undefined || record.offer === null) {
      throw new JoinRefusal(record.status === 'full' ? FULL : ALREADY_JOINED, 'link');
    }
    return record;
  }

  // The opened offer, once the password is known to match: typed now, or the check this tab
  // already passed for the link (the only one a rejoin accepts, since nobody is there to ask).
  async openOffer(record, password, rejoin) {
    const offer = await openEnvelope(this.key, 'offer', record.offer);
    if (offer.passwordProtected !== true || this.memory.passedCheckOf(offer)) return offer;
    if (rejoin) throw new JoinRefusal(PASSWORD_CHANGED, 'password');
    await checkOfferPassword(offer, password);
    this.memory.rememberCheckOf(offer);
    return offer;
  }

  async join(password) {
    const record = await this.readRecord();
    const offer = await this.openOffer(record, password, false);
    const session = new GuestSession({
      expiresAt: Number(record.expiresAt),
      greeting: { guestId: await this.memory.claimGuestId(), device: deviceText() },
    });
    this.session = session;
    try {
      await this.answer(record, offer);
    } catch (error) {
      session.close();
      throw error;
    }
    this.listen();
    session.addEventListener('lost', () => this.rejoin());
    // The channel may already be open by now; a late "connecting" would hide it.
    if (session.state === State.preparing) session.setState(State.connecting);
    this.channelOpened().then((open) => open || this.rejoin());
    return session;
  }

  listen() {
    this.watch = this.database.watch(
      this.recordPath,
      (record) => this.recordChanged(record),
      () => {
        this.watch = null;
      },
    );
  }

  recordChanged(record) {
    if (this.session.closed) return;
    // The host deletes the record when its share ends.
    if (record === null) {
      this.session.endedByHost();
      return;
    }
    this.record = record;
    this.addHostCandidates(record);
  }

  // A new peer connection answering the offer; its candidates and its answer carry the offer's
  // generation, as the host's next offers would otherwise mistake them for another guest's.
  // current() throws once the attempt was replaced.
  async answer(record, offer, current = () => {}) {
    const generation = Number.isSafeInteger(offer.generation) ? offer.generation : null;
    const stamp = generation === null ? {} : { generation };
    // Relay credentials are asked for each connection, valid until the share ends.
    const iceServers = await iceServersFor({
      settings: this.settings,
      database: this.database,
      expiresAt: Number(record.expiresAt),
    });
    current();
    const peer = new RTCPeerConnection({ iceServers });
    const attempt = { peer, generation, seen: new Set(), ready: false };
    this.attempt = attempt;
    this.session.relay = new RelayWatch(peer, iceServers);
    this.session.usePeer(peer);
    peer.onicecandidate = ({ candidate }) => {
      if (!candidate?.candidate || this.attempt !== attempt) return;
      // A candidate that cannot be published is dropped; others may still connect.
      sealEnvelope(this.key, 'guest-candidate', { ...candidatePayload(candidate), ...stamp })
        .then((envelope) => this.database.post(`${this.recordPath}/candidates/guest`, envelope))
        .catch(() => {});
    };
    await this.database.put(`${this.recordPath}/guestUid`, this.database.user.uid);
    current();
    await peer.setRemoteDescription({ type: offer.type, sdp: offer.sdp });
    current();
    await peer.setLocalDescription(await peer.createAnswer());
    current();
    const answer = await sealEnvelope(this.key, 'answer', {
      sdp: peer.localDescription.sdp,
      type: peer.localDescription.type,
      ...stamp,
    });
    await this.database.patch(this.recordPath, { answer, status: 'connecting' });
    current();
    attempt.ready = true;
    this.addHostCandidates(record);
    if (this.record) this.addHostCandidates(this.record);
  }

  // The host's candidates in the record go to the attempt's peer connection once it has the
  // offer; candidates that do not open, or name another generation, are not for it.
  addHostCandidates(record) {
    const attempt = this.attempt;
    if (!attempt?.ready) return;
    for (const [pushKey, envelope] of Object.entries(record.candidates?.host ?? {})) {
      if (attempt.seen.has(pushKey)) continue;
      attempt.seen.add(pushKey);
      openEnvelope(this.key, 'host-candidate', envelope)
        .then((payload) => {
          const named = payload.generation ?? attempt.generation;
          if (this.attempt !== attempt || named !== attempt.generation) return undefined;
          return attempt.peer.addIceCandidate({
            candidate: payload.candidate,
            sdpMid: payload.sdpMid ?? null,
            sdpMLineIndex: payload.sdpMLineIndex ?? null,
          });
        })
        .catch(() => {});
    }
  }

  // True once the attempt's channel opens; false when it is lost first, the session ends, or
  // the time is up (then its peer connection is dropped, so that it cannot open later and be
  // replaced by the next attempt's).
  channelOpened(ms = ATTEMPT_MS) {
    const session = this.session;
    if (session.state === State.connected) return Promise.resolve(true);
    return new Promise((resolve) => {
      const settle = (open) => {
        clearTimeout(timer);
        session.removeEventListener('state', onState);
        session.removeEventListener('lost', onLost);
        resolve(open);
      };
      const onState = ({ detail }) => {
        if (detail === State.connected) settle(true);
        else if (detail === State.closed) settle(false);
      };
      const onLost = () => settle(false);
      const timer = setTimeout(() => {
        session.disconnect();
        settle(false);
      }, Math.max(0, ms));
      session.addEventListener('state', onState);
      session.addEventListener('lost', onLost);
    });
  }

  // Attempts after a lost connection, until one opens a channel or the share ends.
  async rejoin() {
    if (this.rejoining || this.session.closed) return;
    this.rejoining = true;
    try {
      for (let attempt = 0; !this.session.closed; attempt += 1) {
        await sleep(REJOIN_DELAYS_MS[Math.min(attempt, REJOIN_DELAYS_MS.length - 1)]);
        if (this.session.closed || (await this.tryAgain())) return;
      }
    } finally {
      this.rejoining = false;
    }
  }

  // One attempt, bounded to ATTEMPT_MS from its start; true once its channel is open.
  async tryAgain() {
    const turn = ++this.turns;
    const late = sleep(ATTEMPT_MS).then(() => false);
    const opened = await Promise.race([this.joinAgain(turn, Date.now() + ATTEMPT_MS), late]);
    if (opened || this.session.state === State.connected) return true;
    // Whatever of it is still under way stops, and cannot open after the next one began.
    if (turn === this.turns) {
      this.turns += 1;
      this.session.disconnect();
    }
    return false;
  }

  async joinAgain(turn, deadline) {
    const current = () => {
      if (turn !== this.turns || this.session.closed) {
        throw new Error('Replaced by a newer attempt.');
      }
    };
    let record;
    let offer;
    try {
      // Its stream may have given up while the network was away.
      if (!this.watch) this.listen();
      record = await this.readRecord();
      offer = await this.openOffer(record, '', true);
      current();
    } catch (error) {
      // A full share, one between offers, or an unreachable database: the next attempt.
      if (error.message === NOT_FOUND) this.session.endedByHost();
      else if (error.message === EXPIRED || error.message === PASSWORD_CHANGED) {
        this.session.close(error.message);
      }
      return false;
    }
    try {
      await this.answer(record, offer, current);
    } catch {
      return false;
    }
    return this.channelOpened(deadline - Date.now());
  }
}
