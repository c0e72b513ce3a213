/*
 * Seals and opens the JSON messages exchanged through signaling, and makes and checks the password
 * fields of an offer. Both directions build the same associated data from the session identifier
 * and purpose, so an envelope moved to another session or purpose does not open. The password
 * plays no part in the encryption: the host puts a salt and verifier into the offer, and the
 * guest, after decrypting it, derives a value from the typed password and compares.
 */
#include "services/internet/internet_session_envelope.h"

#include "domain/secure_token.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/worker_thread.h"

#include <QJsonDocument>

namespace {

const QString nonceKey = QStringLiteral("nonce");
const QString ciphertextKey = QStringLiteral("ciphertext");
const QString macKey = QStringLiteral("mac");
const QString protectedKey = QStringLiteral("passwordProtected");
const QString saltKey = QStringLiteral("passwordSalt");
const QString verifierKey = QStringLiteral("passwordVerifier");

// Binds an envelope to its session and purpose; ":v1" is the format version.
QByteArray associatedData(const InternetJoinToken &token, const QString &purpose)
{
    // Session "abc" with purpose "offer" gives "abc:offer:v1"; both sides must build the same
    // bytes or the tag does not verify.
    return (token.sessionId() + QLatin1Char(':') + purpose + QStringLiteral(":v1")).toUtf8();
}

QByteArray decodedTextField(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        throw SignalingFormatError(
            QStringLiteral("The signaling field \"%1\" is missing or not text.")
                .arg(key)
                .toStdString());
    return decodeBase64Url(value.toString());
}

} // namespace

QString randomSessionId()
{
    return secureToken(sessionIdBytes);
}

InternetJoinToken newJoinToken()
{
    return InternetJoinToken(randomSessionId(), secureRandomBytes(InternetJoinToken::secretBytes));
}

QJsonObject encryptEnvelope(
    const InternetJoinToken &token, const QString &purpose, const QJsonObject &payload)
{
    // Envelopes made with one token share its secret as key, and GCM loses its protection when a
    // nonce repeats under one key, hence a new one per call.
    const QByteArray nonce = secureRandomBytes(aesGcmNonceBytes);
    const AesGcmSealed sealed = aes256GcmSeal(token.secret(), nonce,
        QJsonDocument(payload).toJson(QJsonDocument::Compact), associatedData(token, purpose));
    return QJsonObject {{nonceKey, base64UrlUnpadded(nonce)},
        {ciphertextKey, base64UrlUnpadded(sealed.ciphertext)},
        {macKey, base64UrlUnpadded(sealed.tag)}};
}

QJsonObject decryptEnvelope(
    const InternetJoinToken &token, const QString &purpose, const QJsonObject &envelope)
{
    const QByteArray ciphertext = decodedTextField(envelope, ciphertextKey);
    const QByteArray nonce = decodedTextField(envelope, nonceKey);
    const QByteArray mac = decodedTextField(envelope, macKey);
    if (nonce.size() != aesGcmNonceBytes)
        throw SignalingFormatError("The signaling nonce is not 12 bytes long.");
    const QByteArray plaintext
        = aes256GcmOpen(token.secret(), nonce, ciphertext, mac, associatedData(token, purpose));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parseError);
    // The tag has verified by now, yet the content can still be refused: valid JSON that is an
    // array, for example.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw SignalingFormatError("The signaling message does not hold a JSON object.");
    return document.object();
}

QByteArray decodeBase64Url(const QString &text)
{
    std::optional<QByteArray> bytes = decodeBase64UrlTolerant(text);
    if (!bytes)
        throw SignalingFormatError("The signaling data is not valid base64.");
    return std::move(*bytes);
}

QCoro::Task<QByteArray> derivePassword(QString trimmedPassword, QByteArray salt)
{
    // Host and guest must use the same iteration count and length, or the right password gives a
    // different verifier.
    co_return co_await runOnWorkerThread(pbkdf2HmacSha256, trimmedPassword.toUtf8(),
        std::move(salt), passwordIterations, passwordVerifierBytes);
}

QCoro::Task<QJsonObject> offerPasswordFields(QString password)
{
    const QString trimmed = password.trimmed();
    const QByteArray salt = secureRandomBytes(passwordSaltBytes);
    // A password of spaces alone trims to nothing and leaves the share unprotected.
    if (trimmed.isEmpty())
        co_return QJsonObject {{protectedKey, false}};
    const QByteArray verifier = co_await derivePassword(trimmed, salt);
    co_return QJsonObject {{protectedKey, true}, {saltKey, base64UrlUnpadded(salt)},
        {verifierKey, base64UrlUnpadded(verifier)}};
}

QCoro::Task<void> checkOfferPassword(QJsonObject offer, QString typedPassword)
{
    // Only a JSON true asks for a password; with false or no such key the typed text is not looked
    // at.
    if (offer.value(protectedKey) != QJsonValue(true))
        co_return;
    const QString trimmed = typedPassword.trimmed();
    if (trimmed.isEmpty())
        throw SessionPasswordError("This Internet share requires a password.");
    const QByteArray salt = decodedTextField(offer, saltKey);
    const QByteArray verifier = decodedTextField(offer, verifierKey);
    // Compares without stopping at the first differing byte, so the time taken does not tell how
    // much matched.
    if (!constantTimeEquals(co_await derivePassword(trimmed, salt), verifier))
        throw SessionPasswordError("Incorrect session password.");
}
