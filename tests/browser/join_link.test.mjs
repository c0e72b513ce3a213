// The join page reads a link by the same rules as the application: the cases of the
// application's own join-token table, run against the page's parser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  decodeBase64UrlTolerant,
  encodeBase64Url,
  parseJoinLink,
} from '../../web/join/join_link.js';

const sessionId = 'AbCdEfGhIjKlMnOpQr-_09';
// 32 bytes whose unpadded base64url holds both "-" and "_", so "+" and "/" forms differ.
const secret = Uint8Array.from({ length: 32 }, (_, i) => (0xf8 + i * 37) & 0xff);
const key = (bytes = secret) => encodeBase64Url(bytes);
const standardAlphabet = (text) => text.replaceAll('-', '+').replaceAll('_', '/');
const link = 'https://join.example/join#';
const withExtra = Uint8Array.from([...secret, 'x'.charCodeAt(0)]);

const cases = [
  ['JoinLink', `${link}${sessionId}.${key()}`, true],
  ['SurroundingWhiteSpace', ` \t\r\n${link}${sessionId}.${key()}\n `, true],
  ['OtherHost', `http://elsewhere.test:8080/any/path?q=1#${sessionId}.${key()}`, true],
  ['BareHash', `#${sessionId}.${key()}`, true],
  ['PaddedKey', `${link}${sessionId}.${key()}=`, true],
  ['StandardAlphabetKey', `${link}${sessionId}.${standardAlphabet(key())}`, true],
  [
    'PercentEscapedKey',
    `${link}${sessionId}.${standardAlphabet(key()).replaceAll('+', '%2B')}%3D`,
    true,
  ],
  ['NoHash', `${sessionId}.${key()}`, false],
  ['EmptyFragment', link, false],
  ['Empty', '', false],
  ['NoDot', `${link}${sessionId}${key()}`, false],
  ['ThirdPart', `${link}${sessionId}.${key()}.x`, false],
  ['EmptyKey', `${link}${sessionId}.`, false],
  ['Id21', `${link}${sessionId.slice(0, 21)}.${key()}`, false],
  ['Id23', `${link}${sessionId}A.${key()}`, false],
  ['IdWithPlus', `${link}${sessionId.slice(0, 21)}+.${key()}`, false],
  ['IdWithSlash', `${link}${sessionId.slice(0, 21)}/.${key()}`, false],
  ['IdWithEquals', `${link}${sessionId.slice(0, 21)}=.${key()}`, false],
  ['IdWithPercentEscape', `${link}${sessionId.slice(0, 20)}%41.${key()}`, false],
  ['Key31Bytes', `${link}${sessionId}.${key(secret.subarray(0, 31))}`, false],
  ['Key33Bytes', `${link}${sessionId}.${key(withExtra)}`, false],
  ['KeyWrongPadding', `${link}${sessionId}.${key()}==`, false],
  ['KeyPaddingInside', `${link}${sessionId}.${key().slice(0, 20)}=${key().slice(20)}`, false],
  ['KeyNotBase64', `${link}${sessionId}.${key().slice(0, 42)}!`, false],
  ['KeyBadEscape', `${link}${sessionId}.${key().slice(0, 42)}%zz`, false],
  ['KeyEscapedPercent', `${link}${sessionId}.${key().slice(0, 42)}%25`, false],
  ['SpaceInside', `${link}${sessionId}. ${key()}`, false],
  ['Unparseable', `http://[::1#${sessionId}.${key()}`, false],
];

test('a join link is accepted exactly when the application accepts it', () => {
  for (const [name, text, accepted] of cases) {
    const token = parseJoinLink(text);
    assert.equal(token !== null, accepted, `${name}: ${JSON.stringify(text)}`);
    if (token) {
      assert.equal(token.sessionId, sessionId, name);
      assert.deepEqual([...token.secret], [...secret], name);
    }
  }
});

test('tolerant base64 restores padding and refuses wrong padding', () => {
  const hex = (bytes) => (bytes === null ? null : Buffer.from(bytes).toString('hex'));
  const decodeCases = [
    ['', ''],
    ['YQ', '61'],
    ['YQ==', '61'],
    ['YQ%3D%3D', '61'],
    ['YWI', '6162'],
    ['YWI=', '6162'],
    ['YWJj', '616263'],
    ['-_-_', 'fbffbf'],
    ['+/+/', 'fbffbf'],
    ['%2B%2f+/', 'fbffbf'],
    ['YQ=', null],
    ['YWJj=', null],
    ['YWJjZ', null],
    ['Y=Q=', null],
    ['YW I=', null],
    ['YQ%3', null],
    ['YQ%2', null],
  ];
  for (const [text, expected] of decodeCases) {
    assert.equal(hex(decodeBase64UrlTolerant(text)), expected, text);
  }
});

test('unpadded base64url round-trips every length', () => {
  for (let length = 0; length <= 40; length += 1) {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 71 + length) & 0xff);
    const text = encodeBase64Url(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64url'));
    assert.deepEqual([...decodeBase64UrlTolerant(text)], [...bytes]);
  }
});
