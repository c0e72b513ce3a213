// Anonymous sign-in (Identity Toolkit REST) and the Realtime Database's REST and streaming
// protocol: enough of Firebase for a guest, with no SDK.

// Refresh a little before the announced expiry, so no request carries a stale token.
const REFRESH_MARGIN_MS = 5 * 60 * 1000;
// Host names with fewer labels (localhost, an address) carry no namespace.
const MIN_LABELS_FOR_NAMESPACE = 3;
// A stream that fails this often in a row is given up.
const STREAM_ATTEMPTS = 5;
const STREAM_RETRY_MS = 2000;

export class FirebaseError extends Error {}

// Where requests go: the Firebase services, or an emulator-compatible backend at
// config.emulatorOrigin ("self": the server that served this page).
export function resolveEndpoints(config, pageOrigin) {
  const databaseUrl = new URL(config.databaseURL);
  let ns = databaseUrl.searchParams.get('ns') ?? '';
  const labels = databaseUrl.hostname.split('.');
  if (ns === '' && labels.length >= MIN_LABELS_FOR_NAMESPACE) ns = labels[0].toLowerCase();
  if (ns === '') ns = `${config.projectId}-default-rtdb`;

  const emulator = config.emulatorOrigin === 'self' ? pageOrigin : config.emulatorOrigin;
  if (emulator) {
    const origin = new URL(emulator).origin;
    return { authBase: `${origin}/`, databaseRoot: origin, namespace: ns, apiKey: config.apiKey };
  }
  return {
    authBase: 'https://',
    databaseRoot: databaseUrl.origin,
    namespace: databaseUrl.protocol === 'http:' ? ns : '',
    apiKey: config.apiKey,
  };
}

async function errorText(response) {
  let body = null;
  try {
    body = await response.json();
  } catch {
    // Not JSON: the status says enough.
  }
  const error = body?.error;
  if (typeof error === 'string') return error;
  if (typeof error?.message === 'string') return error.message;
  return `HTTP ${response.status}`;
}

async function request(url, init) {
  let response;
  try {
    response = await fetch(url, { ...init, cache: 'no-store', credentials: 'omit' });
  } catch {
    throw new FirebaseError('The rendezvous server cannot be reached. Check the connection.');
  }
  if (!response.ok) throw new FirebaseError(await errorText(response));
  return response.status === 204 ? null : response.json();
}

// One anonymous user for the page's life, its ID token refreshed before it runs out.
export class AnonymousUser {
  constructor(endpoints) {
    this.endpoints = endpoints;
    this.uid = null;
    this.idToken = null;
    this.refreshToken = null;
    this.expiresAt = 0;
  }

  authUrl(path) {
    const key = encodeURIComponent(this.endpoints.apiKey);
    return `${this.endpoints.authBase}${path}?key=${key}`;
  }

  async signIn() {
    if (this.uid) return;
    const answer = await request(this.authUrl('identitytoolkit.googleapis.com/v1/accounts:signUp'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ returnSecureToken: true }),
    });
    this.uid = answer.localId;
    this.accept(answer.idToken, answer.refreshToken, answer.expiresIn);
  }

  accept(idToken, refreshToken, expiresIn) {
    this.idToken = idToken;
    this.refreshToken = refreshToken;
    this.expiresAt = Date.now() + Number(expiresIn) * 1000;
  }

  async refresh() {
    const answer = await request(this.authUrl('securetoken.googleapis.com/v1/token'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: this.refreshToken }),
    });
    this.accept(answer.id_token, answer.refresh_token, answer.expires_in);
  }

  async token() {
    if (Date.now() >= this.expiresAt - REFRESH_MARGIN_MS) await this.refresh();
    return this.idToken;
  }
}

function segments(path) {
  return path.split('/').filter((part) => part !== '');
}

// The Realtime Database under one signed-in user.
export class Database {
  constructor(endpoints, user) {
    this.endpoints = endpoints;
    this.user = user;
  }

  async url(path) {
    const encoded = segments(path).map(encodeURIComponent).join('/');
    const query = new URLSearchParams({ auth: await this.user.token() });
    if (this.endpoints.namespace) query.set('ns', this.endpoints.namespace);
    return `${this.endpoints.databaseRoot}/${encoded}.json?${query}`;
  }

  async get(path) {
    return request(await this.url(path), { method: 'GET' });
  }

  async write(method, path, value) {
    return request(await this.url(path), {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(value),
    });
  }

  put(path, value) {
    return this.write('PUT', path, value);
  }

  patch(path, value) {
    return this.write('PATCH', path, value);
  }

  post(path, value) {
    return this.write('POST', path, value);
  }

  // Follows the value at path; onValue(value) gets the whole current value after every change.
  watch(path, onValue, onGiveUp) {
    return new ValueWatch(this, path, onValue, onGiveUp);
  }
}

function isEmpty(value) {
  return (
    value === null ||
    value === undefined ||
    (typeof value === 'object' && Object.keys(value).length === 0)
  );
}

// The tree with the value at the path replaced; null and {} delete, and emptied parents go.
export function setAtPath(tree, path, value) {
  if (path.length === 0) return isEmpty(value) ? null : value;
  const node = tree !== null && typeof tree === 'object' ? { ...tree } : {};
  const [head, ...rest] = path;
  const child = setAtPath(node[head] ?? null, rest, value);
  if (child === null) delete node[head];
  else node[head] = child;
  return isEmpty(node) ? null : node;
}

// A server-sent event stream of one location, kept open across token expiry and dropped
// connections; the cache is rebuilt from each stream's first full value.
class ValueWatch {
  constructor(database, path, onValue, onGiveUp) {
    this.database = database;
    this.path = path;
    this.onValue = onValue;
    this.onGiveUp = onGiveUp;
    this.cache = null;
    this.source = null;
    this.failures = 0;
    this.stopped = false;
    this.open();
  }

  async open() {
    let url;
    try {
      if (this.failures > 0) await this.database.user.refresh();
      url = await this.database.url(this.path);
    } catch {
      this.retry();
      return;
    }
    if (this.stopped) return;
    const source = new EventSource(url);
    this.source = source;
    const apply = (event, merge) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      this.failures = 0;
      const at = segments(message.path ?? '/');
      if (merge) {
        for (const [key, value] of Object.entries(message.data ?? {})) {
          this.cache = setAtPath(this.cache, [...at, ...segments(key)], value);
        }
      } else {
        this.cache = setAtPath(this.cache, at, message.data);
      }
      this.onValue(this.cache);
    };
    source.addEventListener('put', (event) => apply(event, false));
    source.addEventListener('patch', (event) => apply(event, true));
    // A revoked token or a refused read: reopen with a fresh token.
    const reopen = () => {
      source.close();
      this.retry();
    };
    source.addEventListener('auth_revoked', reopen);
    source.addEventListener('cancel', reopen);
    source.addEventListener('error', () => {
      if (source.readyState === EventSource.CLOSED) reopen();
    });
  }

  retry() {
    if (this.stopped) return;
    this.failures += 1;
    if (this.failures > STREAM_ATTEMPTS) {
      this.onGiveUp?.();
      return;
    }
    setTimeout(() => this.open(), STREAM_RETRY_MS);
  }

  stop() {
    this.stopped = true;
    this.source?.close();
  }
}
