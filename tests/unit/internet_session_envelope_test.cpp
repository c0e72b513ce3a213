/*
 * Exercises the envelope and password helpers that two Internet peers use while they set up a
 * connection. The envelope tests seal a JSON payload under a join token and open it again,
 * changing one ingredient at a time. Two failures are kept apart: CipherAuthenticationError when
 * readable data does not authenticate, SignalingFormatError when a field or the opened text cannot
 * be read. The password tests build an offer's fields from a password and check typed passwords
 * against them; those helpers are coroutines, so awaitTask runs them to their end.
 */
#include "domain/secure_token.h"
#include "fakes/task_waiter.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/pbkdf2.h"
#include "services/internet/internet_session_envelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// How often the event loop is sampled while a password is derived.
constexpr int eventLoopProbeMs = 1;

// Holds what a careless JSON round trip could lose: CRLF line ends, text outside ASCII and an
// explicit null, which must come back as a present key.
const QJsonObject payload {{"sdp", "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
    {"type", "offer"}, {"note", QStringLiteral("Grüße ✓")}, {"sdpMLineIndex", QJsonValue::Null}};

QJsonObject withField(QJsonObject envelope, const QString &key, const QJsonValue &value)
{
    envelope.insert(key, value);
    return envelope;
}

// An envelope holding exactly these plaintext bytes, sealed the way encryptEnvelope seals.
QJsonObject sealedBytes(
    const InternetJoinToken &token, const QString &purpose, const QByteArray &plaintext)
{
    const QByteArray nonce = secureRandomBytes(aesGcmNonceBytes);
    // The associated data has to match what decryptEnvelope builds, for example the session id
    // followed by ":offer:v1". With any other text these envelopes would fail authentication and
    // the bad JSON inside would not be reached.
    const AesGcmSealed sealed = aes256GcmSeal(
        token.secret(), nonce, plaintext, (token.sessionId() + ":" + purpose + ":v1").toUtf8());
    return {{"nonce", base64UrlUnpadded(nonce)},
        {"ciphertext", base64UrlUnpadded(sealed.ciphertext)},
        {"mac", base64UrlUnpadded(sealed.tag)}};
}

TEST(SignalingEnvelope, OpensToThePayloadItSealed)
{
    const InternetJoinToken token = newJoinToken();
    for (const QString purpose :
        {offerPurpose, answerPurpose, hostCandidatePurpose, guestCandidatePurpose})
        EXPECT_EQ(
            decryptEnvelope(token, purpose, encryptEnvelope(token, purpose, payload)), payload);
    EXPECT_EQ(decryptEnvelope(token, offerPurpose, encryptEnvelope(token, offerPurpose, {})),
        QJsonObject());
}

TEST(SignalingEnvelope, HasTheWireFormatAPeerExpects)
{
    const InternetJoinToken token = newJoinToken();
    const QJsonObject envelope = encryptEnvelope(token, offerPurpose, payload);
    // keys() returns the names sorted, so the expected list is alphabetical, and comparing the
    // whole list also refuses an extra field.
    EXPECT_EQ(envelope.keys(), QStringList({"ciphertext", "mac", "nonce"}));
    const QRegularExpression unpaddedBase64Url(QStringLiteral("^[A-Za-z0-9_-]*$"));
    for (const QString &key : envelope.keys())
        EXPECT_TRUE(unpaddedBase64Url.match(envelope.value(key).toString()).hasMatch())
            << qPrintable(key);

    // The plaintext is the payload's JSON, bound to "<sessionId>:offer:v1".
    const QByteArray plaintext
        = aes256GcmOpen(token.secret(), decodeBase64Url(envelope.value("nonce").toString()),
            decodeBase64Url(envelope.value("ciphertext").toString()),
            decodeBase64Url(envelope.value("mac").toString()),
            (token.sessionId() + ":offer:v1").toUtf8());
    EXPECT_EQ(QJsonDocument::fromJson(plaintext).object(), payload);
    EXPECT_EQ(decodeBase64Url(envelope.value("nonce").toString()).size(), 12);
    EXPECT_EQ(decodeBase64Url(envelope.value("mac").toString()).size(), 16);
}

TEST(SignalingEnvelope, OpensOnlyForTheSameSessionPurposeAndKey)
{
    const InternetJoinToken token = newJoinToken();
    const QJsonObject offer = encryptEnvelope(token, offerPurpose, payload);
    // Same secret, different session id: the key is right and just the associated data differs, so
    // this shows that the id is bound into the tag.
    const InternetJoinToken otherSession(randomSessionId(), token.secret());
    const InternetJoinToken otherKey(token.sessionId(), secureRandomBytes(32));

    EXPECT_THROW(decryptEnvelope(otherSession, offerPurpose, offer), CipherAuthenticationError);
    EXPECT_THROW(decryptEnvelope(otherKey, offerPurpose, offer), CipherAuthenticationError);
    for (const QString purpose : {answerPurpose, hostCandidatePurpose, guestCandidatePurpose})
        EXPECT_THROW(decryptEnvelope(token, purpose, offer), CipherAuthenticationError)
            << qPrintable(purpose);
    EXPECT_THROW(
        decryptEnvelope(token, QStringLiteral("offer:v1"), offer), CipherAuthenticationError);
}

TEST(SignalingEnvelope, RefusesEverySingleChangedByte)
{
    const InternetJoinToken token = newJoinToken();
    const QJsonObject envelope = encryptEnvelope(token, answerPurpose, payload);
    for (const QString field : {"nonce", "ciphertext", "mac"}) {
        const QByteArray original = decodeBase64Url(envelope.value(field).toString());
        for (qsizetype at = 0; at < original.size(); ++at) {
            QByteArray changed = original;
            // Flips one bit, at a position that moves with the byte: byte 0 gets 0x01, byte 7 gets
            // 0x80, byte 8 gets 0x01 again. XOR with a nonzero mask guarantees a changed byte.
            changed[at] = char(changed.at(at) ^ (1 << (at % 8)));
            EXPECT_THROW(decryptEnvelope(token, answerPurpose,
                             withField(envelope, field, base64UrlUnpadded(changed))),
                CipherAuthenticationError)
                << qPrintable(field) << " byte " << at;
        }
    }
}

TEST(SignalingEnvelope, TwoSealsOfOnePayloadShareNothing)
{
    const InternetJoinToken token = newJoinToken();
    const QJsonObject first = encryptEnvelope(token, offerPurpose, payload);
    const QJsonObject second = encryptEnvelope(token, offerPurpose, payload);
    // Key, purpose and payload are equal, so the difference can come only from a fresh nonce for
    // each seal; AES-GCM loses its protection when a nonce repeats under one key.
    for (const QString field : {"nonce", "ciphertext", "mac"})
        EXPECT_NE(first.value(field), second.value(field)) << qPrintable(field);
}

TEST(SignalingEnvelope, RefusesUnreadableEnvelopes)
{
    const InternetJoinToken token = newJoinToken();
    const QJsonObject envelope = encryptEnvelope(token, offerPurpose, payload);
    QJsonObject withoutNonce = envelope;
    withoutNonce.remove("nonce");
    // The first seven cases break a field itself: missing, wrong JSON type, not Base64, a lone
    // character that carries only 6 bits, or a nonce of 16 bytes where 12 are needed. The last
    // five are sealed correctly, so they authenticate and must be refused for their content: an
    // array, a string, cut-off JSON, invalid UTF-8 and no bytes at all.
    const QJsonObject malformed[] = {
        withoutNonce,
        withField(envelope, "ciphertext", QJsonValue::Null),
        withField(envelope, "mac", 42),
        withField(envelope, "mac", QJsonArray {"AAAA"}),
        withField(envelope, "ciphertext", "not base64!"),
        withField(envelope, "nonce", "A"),
        withField(envelope, "nonce", base64UrlUnpadded(QByteArray(16, 'n'))),
        sealedBytes(token, offerPurpose, "[1,2]"),
        sealedBytes(token, offerPurpose, "\"text\""),
        sealedBytes(token, offerPurpose, "{\"sdp\":"),
        sealedBytes(token, offerPurpose, "{\"sdp\":\"\xff\xfe\"}"),
        sealedBytes(token, offerPurpose, ""),
    };
    for (const QJsonObject &candidate : malformed)
        EXPECT_THROW(decryptEnvelope(token, offerPurpose, candidate), SignalingFormatError)
            << QJsonDocument(candidate).toJson().constData();
    // Padded fields and the standard alphabet still open.
    QJsonObject padded = envelope;
    // toBase64 without options uses the standard alphabet with padding. The 16-byte mac is certain
    // to get padding, 24 characters ending in ==, while the 12-byte nonce fills 16 characters
    // exactly.
    for (const QString field : {"nonce", "ciphertext", "mac"})
        padded.insert(field,
            QString::fromLatin1(decodeBase64Url(envelope.value(field).toString()).toBase64()));
    EXPECT_EQ(decryptEnvelope(token, offerPurpose, padded), payload);
}

// Turns the check's outcome into text that can be compared: an empty string for acceptance, the
// message for a SessionPasswordError. Another exception type is not caught here and fails the
// calling test.
QString passwordFailure(const QJsonObject &offer, const QString &typed)
{
    try {
        awaitTask(checkOfferPassword(offer, typed));
        return QString();
    } catch (const SessionPasswordError &error) {
        return QString::fromUtf8(error.what());
    }
}

TEST(PasswordVerifier, ProtectsOnlyWithAPasswordLeftAfterTrimming)
{
    for (const QString password : {"", "   ", " \t\n"}) {
        const QJsonObject fields = awaitTask(offerPasswordFields(password));
        EXPECT_EQ(fields, QJsonObject({{"passwordProtected", false}})) << qPrintable(password);
    }
    const QJsonObject fields = awaitTask(offerPasswordFields(QStringLiteral("  s3cret pass\t")));
    EXPECT_EQ(fields.value("passwordProtected"), QJsonValue(true));
    const QByteArray salt = decodeBase64Url(fields.value("passwordSalt").toString());
    ASSERT_EQ(salt.size(), 16);
    // The expected key is derived from the trimmed text with its inner space kept, using the salt
    // just read, 100000 rounds and 32 bytes of output.
    EXPECT_EQ(decodeBase64Url(fields.value("passwordVerifier").toString()),
        pbkdf2HmacSha256("s3cret pass", salt, 100000, 32));
    const QJsonObject again = awaitTask(offerPasswordFields(QStringLiteral("s3cret pass")));
    EXPECT_NE(again.value("passwordSalt"), fields.value("passwordSalt"));
}

TEST(PasswordVerifier, GuestCheckGivesTheExactSentences)
{
    const QJsonObject offer = awaitTask(offerPasswordFields(QStringLiteral(" Tür-7 ")));
    const QString required = QStringLiteral("This Internet share requires a password.");
    const QString incorrect = QStringLiteral("Incorrect session password.");
    struct Case
    {
        QString typed;
        QString failure;
    };
    // An empty failure means accepted. The typed text is trimmed like the original, but case,
    // length and the umlaut all count; blank input is reported as missing, not as incorrect.
    const Case cases[] = {
        {"Tür-7", {}},
        {"\t Tür-7  \n", {}},
        {"tür-7", incorrect},
        {"Tür-", incorrect},
        {"Tur-7", incorrect},
        {"", required},
        {"   ", required},
    };
    for (const Case &c : cases)
        EXPECT_EQ(passwordFailure(offer, c.typed), c.failure) << qPrintable(c.typed);
}

TEST(PasswordVerifier, UnprotectedOfferIgnoresTheTypedPassword)
{
    const QJsonObject offer = awaitTask(offerPasswordFields(QString()));
    EXPECT_EQ(passwordFailure(offer, QStringLiteral("anything")), QString());
    EXPECT_EQ(passwordFailure(offer, QString()), QString());
    // Only the boolean true asks for a password.
    QJsonObject textFlag = awaitTask(offerPasswordFields(QStringLiteral("pw")));
    textFlag.insert("passwordProtected", "true");
    EXPECT_EQ(passwordFailure(textFlag, QStringLiteral("wrong")), QString());
}

TEST(PasswordVerifier, RefusesAProtectedOfferWithoutItsVerifier)
{
    QJsonObject offer = awaitTask(offerPasswordFields(QStringLiteral("pw")));
    offer.insert("passwordVerifier", 7);
    EXPECT_THROW(awaitTask(checkOfferPassword(offer, QStringLiteral("pw"))), SignalingFormatError);
    offer.remove("passwordSalt");
    EXPECT_THROW(awaitTask(checkOfferPassword(offer, QStringLiteral("pw"))), SignalingFormatError);
}

TEST(PasswordVerifier, EventLoopKeepsRunningWhileTheKeyIsDerived)
{
    int ticksBeforeDone = 0;
    bool done = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!done)
            ++ticksBeforeDone;
    });
    probe.start(eventLoopProbeMs);
    // The lambda object holds the references the coroutine uses and is a temporary, living until
    // this full expression ends. awaitTask must therefore finish the task within the same
    // expression, as it does here.
    const QByteArray key = awaitTask([&]() -> QCoro::Task<QByteArray> {
        QByteArray derived = co_await derivePassword(QStringLiteral("pw"), "salt");
        done = true;
        co_return derived;
    }());
    EXPECT_EQ(key, pbkdf2HmacSha256("pw", "salt", 100000, 32));
    // A derivation that blocked this thread would give the 1 ms timer no chance to fire before
    // done is set, and the count would stay at 0.
    EXPECT_GT(ticksBeforeDone, 0);
}

} // namespace
