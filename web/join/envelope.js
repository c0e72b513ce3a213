// The sealed signaling envelopes of the session record (AES-256-GCM under the join link's key,
// bound to the session and purpose) and the password check of a protected share.
import { decodeBase64UrlTolerant, encodeBase64Url } from './join_link.js';

const NONCE_BYTES = 12;
const TAG_BYTES = 16;
const PASSWORD_ITERATIONS = 100000;
const PASSWORD_VERIFIER_BITS = 256;
const encoder = new TextEncoder();

export const PASSWORD_REQUIRED = 'This Internet share requires a password.';
export const PASSWORD_INCORRECT = 'Incorrect session password.';

// A refusal of the join whose sentence the guest reads; `field` names where it shows.
export class JoinRefusal extends Error {
  constructor(message, field) {
    super(message);
    this.field = field;
  }
}

// The session's key and identifier, ready for sealing and opening.
export async function sessionKey(token) {
  const key = await crypto.subtle.importKey('raw', token.secret, 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ]);
  return { sessionId: token.sessionId, key };
}

// ":v1" is the format version.
function associatedData(session, purpose) {
  return encoder.encode(`${session.sessionId}:${purpose}:v1`);
}

function decodedField(object, name) {
  const value = object?.[name];
  if (typeof value !== 'string') {
    throw new Error(`The signaling field "${name}" is missing or not text.`);
  }
  const bytes = decodeBase64UrlTolerant(value);
  if (!bytes) throw new Error('The signaling data is not valid base64.');
  return bytes;
}

export async function sealEnvelope(session, purpose, payload) {
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: associatedData(session, purpose) },
      session.key,
      encoder.encode(JSON.stringify(payload)),
    ),
  );
  return {
    nonce: encodeBase64Url(nonce),
    ciphertext: encodeBase64Url(sealed.subarray(0, sealed.length - TAG_BYTES)),
    mac: encodeBase64Url(sealed.subarray(sealed.length - TAG_BYTES)),
  };
}

// The payload object of an envelope sealed for this session and purpose; throws when a field
// is unreadable, the tag does not verify (wrong key, session or purpose, or a changed byte) or
// the plaintext is not a JSON object.
export async function openEnvelope(session, purpose, envelope) {
  const ciphertext = decodedField(envelope, 'ciphertext');
  const nonce = decodedField(envelope, 'nonce');
  const mac = decodedField(envelope, 'mac');
  if (nonce.length !== NONCE_BYTES) throw new Error('The signaling nonce is not 12 bytes long.');
  if (mac.length !== TAG_BYTES) {
    throw new Error('Message authentication failed: the key is wrong or the data was changed.');
  }
  const sealed = new Uint8Array(ciphertext.length + TAG_BYTES);
  sealed.set(ciphertext);
  sealed.set(mac, ciphertext.length);
  let plaintext;
  try {
    plaintext = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: associatedData(session, purpose) },
      session.key,
      sealed,
    );
  } catch {
    throw new Error('Message authentication failed: the key is wrong or the data was changed.');
  }
  let payload;
  try {
    payload = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plaintext));
  } catch {
    payload = null;
  }
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) {
    throw new Error('The signaling message does not hold a JSON object.');
  }
  return payload;
}

// PBKDF2-HMAC-SHA256 of the password's UTF-8, as the host derived its verifier.
export async function derivePassword(password, salt) {
  const material = await crypto.subtle.importKey('raw', encoder.encode(password), 'PBKDF2', false, [
    'deriveBits',
  ]);
  const bits = await crypto.subtle.deriveBits(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PASSWORD_ITERATIONS },
    material,
    PASSWORD_VERIFIER_BITS,
  );
  return new Uint8Array(bits);
}

function constantTimeEquals(a, b) {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i += 1) difference |= a[i] ^ b[i];
  return difference === 0;
}

// Completes when the opened offer needs no password or the typed one matches its verifier.
export async function checkOfferPassword(offer, typedPassword) {
  if (offer.passwordProtected !== true) return;
  const trimmed = typedPassword.trim();
  if (trimmed === '') throw new JoinRefusal(PASSWORD_REQUIRED, 'password');
  const salt = decodedField(offer, 'passwordSalt');
  const verifier = decodedField(offer, 'passwordVerifier');
  if (!constantTimeEquals(await derivePassword(trimmed, salt), verifier)) {
    throw new JoinRefusal(PASSWORD_INCORRECT, 'password');
  }
}
