// The join link's token and the base64url helpers the session record uses. A link is accepted
// by exactly the rules the application applies to a pasted link, so a link that works there
// works here.

const SESSION_ID = /^[A-Za-z0-9_-]{22}$/;
const URL_SAFE = /^[A-Za-z0-9_-]$/;
const HEX_PAIR = /^[0-9A-Fa-f]{2}$/;
// A valid URI holds no white space or control character; the URL parser would repair them.
const NOT_IN_URI = /[\s\u0000-\u001f\u007f]/u;
const BASE64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
export const SECRET_BYTES = 32;

// Base64url with or without padding, tolerating the standard alphabet and percent-escapes;
// null for text that is not base64 or whose padding is wrong.
export function decodeBase64UrlTolerant(text) {
  let normalized = '';
  let padding = 0;
  for (let i = 0; i < text.length; i += 1) {
    let c = text[i];
    if (c === '%') {
      const hex = text.slice(i + 1, i + 3);
      if (!HEX_PAIR.test(hex)) return null;
      c = String.fromCharCode(parseInt(hex, 16));
      i += 2;
    }
    if (c === '=') {
      padding += 1;
      continue;
    }
    if (padding > 0) return null;
    if (c === '+') c = '-';
    else if (c === '/') c = '_';
    else if (!URL_SAFE.test(c)) return null;
    normalized += c;
  }
  const remainder = normalized.length % 4;
  if (remainder === 1) return null;
  const expectedPadding = remainder === 0 ? 0 : 4 - remainder;
  if (padding !== 0 && padding !== expectedPadding) return null;

  const bytes = new Uint8Array(Math.floor((normalized.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let out = 0;
  for (const c of normalized) {
    value = (value << 6) | BASE64URL.indexOf(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[out] = (value >> bits) & 0xff;
      out += 1;
    }
  }
  return bytes;
}

// Unpadded base64url of the bytes.
export function encodeBase64Url(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const chunk = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const count = Math.min(3, bytes.length - i) + 1;
    for (let j = 0; j < count; j += 1) text += BASE64URL[(chunk >> (18 - 6 * j)) & 63];
  }
  return text;
}

// The token of a join link ("https://<host>/join#<sessionId>.<key>"), or null when the text
// holds none. Only the fragment counts; it is taken as written, without percent-decoding.
export function parseJoinLink(text) {
  const trimmed = String(text).trim();
  if (NOT_IN_URI.test(trimmed)) return null;
  try {
    new URL(trimmed, 'https://join.invalid/');
  } catch {
    return null;
  }
  const hash = trimmed.indexOf('#');
  if (hash < 0) return null;
  const parts = trimmed.slice(hash + 1).split('.');
  if (parts.length !== 2 || !SESSION_ID.test(parts[0])) return null;
  const secret = decodeBase64UrlTolerant(parts[1]);
  if (!secret || secret.length !== SECRET_BYTES) return null;
  return { sessionId: parts[0], secret };
}
