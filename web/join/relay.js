// The relay side of the guest's connection: the ICE servers it may use (the build's STUN hosts,
// configured TURN servers and the short-lived credentials the rendezvous hands this user), the
// path the connection took, and why none was found.

const STUN_PORT = 19302;
// The handshake waits this long for credentials; without them it tries without a relay.
const CREDENTIALS_TIMEOUT_MS = 10000;
const CREDENTIALS_PATH = '/turnCredentials';
const STILL_ENCRYPTED = ' — files still travel encrypted end to end';
// icecandidateerror codes: STUN's refusals of the credentials, and "server not reachable".
const REFUSED_CODES = new Set([401, 403, 431, 437, 441]);
const UNREACHABLE_CODE = 701;

export const NO_RELAY = 'No direct path between the two devices, and no relay is configured.';
export const RELAY_REFUSED = 'The relay refused the credentials.';
export const RELAY_UNREACHABLE = 'The relay could not be reached.';
export const UNKNOWN_FAILURE = 'The direct connection could not be made.';

function isTurnUrl(url) {
  return typeof url === 'string' && url.startsWith('turn:');
}

// Only turn: entries with a user and a credential; other forms are the build's business.
function turnEntries(list) {
  if (!Array.isArray(list)) return [];
  return list
    .map((entry) => ({
      urls: (Array.isArray(entry?.urls) ? entry.urls : [entry?.urls]).filter(isTurnUrl),
      username: entry?.username,
      credential: entry?.credential,
    }))
    .filter(
      (entry) =>
        entry.urls.length > 0 &&
        typeof entry.username === 'string' &&
        typeof entry.credential === 'string',
    );
}

// The rendezvous's credentials address: the settings' own, or a self-hosted rendezvous's.
export function credentialsUrl(settings, endpoints) {
  if (settings.turnCredentialsUrl) return settings.turnCredentialsUrl;
  return endpoints.namespace ? `${endpoints.databaseRoot}${CREDENTIALS_PATH}` : null;
}

async function fetchCredentials(address, database, expiresAt) {
  const url = new URL(address);
  url.searchParams.set('auth', await database.user.token());
  url.searchParams.set('ttl', String(Math.max(1, Math.ceil((expiresAt - Date.now()) / 1000))));
  try {
    const response = await fetch(url, {
      cache: 'no-store',
      credentials: 'omit',
      signal: AbortSignal.timeout(CREDENTIALS_TIMEOUT_MS),
    });
    if (!response.ok) return [];
    return turnEntries((await response.json())?.iceServers);
  } catch {
    return [];
  }
}

export async function iceServersFor({ settings, database, expiresAt }) {
  const stunHosts = settings.stunHosts ?? [];
  const servers = stunHosts.length
    ? [{ urls: stunHosts.map((host) => `stun:${host}:${STUN_PORT}`) }]
    : [];
  servers.push(...turnEntries(settings.turnServers));
  const address = credentialsUrl(settings, database.endpoints);
  if (address) servers.push(...(await fetchCredentials(address, database, expiresAt)));
  return servers;
}

// Follows what ICE reports about the relays, to say later why no path was found.
export class RelayWatch {
  constructor(peer, iceServers) {
    this.relayConfigured = iceServers.some((server) => server.urls.some?.(isTurnUrl));
    this.relayGathered = false;
    this.refused = false;
    this.unreachable = false;
    peer.addEventListener('icecandidate', ({ candidate }) => {
      if (candidate?.type === 'relay' || / typ relay/.test(candidate?.candidate ?? '')) {
        this.relayGathered = true;
      }
    });
    peer.addEventListener('icecandidateerror', ({ url, errorCode }) => {
      if (!isTurnUrl(url)) return;
      if (REFUSED_CODES.has(errorCode)) this.refused = true;
      else if (errorCode === UNREACHABLE_CODE) this.unreachable = true;
    });
  }

  failureText() {
    if (!this.relayConfigured) return NO_RELAY;
    if (this.relayGathered) return UNKNOWN_FAILURE;
    if (this.refused) return RELAY_REFUSED;
    if (this.unreachable) return RELAY_UNREACHABLE;
    return UNKNOWN_FAILURE;
  }
}

export function routeText(local, remote) {
  if (local?.candidateType === 'relay') {
    const protocol = local.relayProtocol ? ` (${local.relayProtocol.toUpperCase()})` : '';
    return `Relayed connection${protocol}${STILL_ENCRYPTED}`;
  }
  if (remote?.candidateType === 'relay') return `Relayed connection${STILL_ENCRYPTED}`;
  return local && remote ? 'Direct connection' : '';
}

// The path of the selected candidate pair, from the connection's statistics; empty while none.
export async function connectionRouteText(peer) {
  const stats = await peer.getStats();
  let pair = null;
  stats.forEach((report) => {
    if (report.type === 'transport' && report.selectedCandidatePairId) {
      pair = stats.get(report.selectedCandidatePairId) ?? pair;
    }
  });
  if (!pair) {
    stats.forEach((report) => {
      if (report.type === 'candidate-pair' && (report.selected || report.nominated) &&
        report.state === 'succeeded') {
        pair = report;
      }
    });
  }
  if (!pair) return '';
  return routeText(stats.get(pair.localCandidateId), stats.get(pair.remoteCandidateId));
}

// What the page shows under the state title of a session (its state one of guest_session.js's
// State values): the path while connected, why none was found once failed.
export async function connectionDetail(session) {
  if (session.state === 'failed') return session.relay?.failureText() ?? UNKNOWN_FAILURE;
  if (session.state !== 'connected' && session.state !== 'disconnected') return '';
  try {
    return await connectionRouteText(session.peer);
  } catch {
    return '';
  }
}
