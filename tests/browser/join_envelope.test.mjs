// The join page's envelopes and password check against fixed vectors that the application's
// own unit test opens too (tests/unit/join_page_vectors_test.cpp), so both sides agree on the
// cipher, the associated data and the verifier. The vectors were sealed once with Node's own
// crypto module, a third implementation.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  PASSWORD_INCORRECT,
  PASSWORD_REQUIRED,
  checkOfferPassword,
  openEnvelope,
  sealEnvelope,
  sessionKey,
} from '../../web/join/envelope.js';
import { parseJoinLink } from '../../web/join/join_link.js';

const fixture = JSON.parse(
  readFileSync(new URL('./fixtures/envelope_vectors.json', import.meta.url), 'utf8'),
);
const token = parseJoinLink(`#${fixture.sessionId}.${fixture.key}`);
const vector = (purpose) => fixture.vectors.find((entry) => entry.purpose === purpose);

function changedByte(text) {
  const bytes = Buffer.from(text, 'base64url');
  bytes[bytes.length - 1] ^= 0x01;
  return bytes.toString('base64url');
}

test('the vectors open under their own purpose and nowhere else', async () => {
  const session = await sessionKey(token);
  const otherSession = await sessionKey({ ...token, sessionId: 'X'.repeat(22) });
  for (const { purpose, envelope, payload } of fixture.vectors) {
    assert.deepEqual(await openEnvelope(session, purpose, envelope), payload, purpose);
    const otherPurpose = purpose === 'offer' ? 'answer' : 'offer';
    await assert.rejects(openEnvelope(session, otherPurpose, envelope), /authentication/);
    await assert.rejects(openEnvelope(otherSession, purpose, envelope), /authentication/);
    for (const field of ['nonce', 'ciphertext', 'mac']) {
      const changed = { ...envelope, [field]: changedByte(envelope[field]) };
      await assert.rejects(openEnvelope(session, purpose, changed), /authentication/, field);
    }
  }
});

test('unreadable envelopes are refused with a reason', async () => {
  const session = await sessionKey(token);
  const { envelope } = vector('answer');
  const cases = [
    [{ ...envelope, mac: undefined }, /"mac" is missing or not text/],
    [{ ...envelope, nonce: 12 }, /"nonce" is missing or not text/],
    [{ ...envelope, ciphertext: 'not base64!' }, /not valid base64/],
    [{ ...envelope, nonce: envelope.nonce.slice(0, 12) }, /nonce is not 12 bytes/],
    [null, /"ciphertext" is missing/],
  ];
  for (const [broken, reason] of cases) {
    await assert.rejects(openEnvelope(session, 'answer', broken), reason);
  }
  const notAnObject = await sealEnvelope(session, 'answer', ['an', 'array']);
  await assert.rejects(openEnvelope(session, 'answer', notAnObject), /not hold a JSON object/);
});

test('what the page seals opens again, with a fresh nonce each time', async () => {
  const session = await sessionKey(token);
  const payload = vector('guest-candidate').payload;
  const first = await sealEnvelope(session, 'guest-candidate', payload);
  const second = await sealEnvelope(session, 'guest-candidate', payload);
  for (const field of ['nonce', 'ciphertext', 'mac']) assert.notEqual(first[field], second[field]);
  assert.deepEqual(await openEnvelope(session, 'guest-candidate', first), payload);
});

test('the password check takes the host password and refuses the others', async () => {
  const offer = vector('offer').payload;
  await checkOfferPassword(offer, fixture.password);
  await checkOfferPassword(offer, `  ${fixture.password}\t`);
  const refusals = [
    ['', PASSWORD_REQUIRED],
    ['   ', PASSWORD_REQUIRED],
    ['pass word', PASSWORD_INCORRECT],
    [fixture.password.toUpperCase(), PASSWORD_INCORRECT],
  ];
  for (const [typed, sentence] of refusals) {
    await assert.rejects(checkOfferPassword(offer, typed), (error) => {
      assert.equal(error.message, sentence, JSON.stringify(typed));
      assert.equal(error.field, 'password');
      return true;
    });
  }
  // An unprotected share ignores whatever was typed.
  await checkOfferPassword({ ...offer, passwordProtected: false }, 'anything');
  await checkOfferPassword({ sdp: offer.sdp, type: 'offer' }, '');
});
