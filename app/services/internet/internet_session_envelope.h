#pragma once

#include "domain/internet_join_token.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>
#include <stdexcept>

// The sealed signaling envelope of an Internet share's session record and the password verifier
// of a protected share. Only the join token's secret opens an envelope; the password itself is
// never stored or sent.

// The purposes an envelope is sealed for; each opens only under its own purpose.
inline constexpr QLatin1String offerPurpose("offer");
inline constexpr QLatin1String answerPurpose("answer");
inline constexpr QLatin1String hostCandidatePurpose("host-candidate");
inline constexpr QLatin1String guestCandidatePurpose("guest-candidate");

inline constexpr int sessionIdBytes = 16;
inline constexpr int passwordSaltBytes = 16;
inline constexpr int passwordIterations = 100000;
inline constexpr int passwordVerifierBytes = 32;

// Signaling data that cannot be read: a field missing, not text or not base64, a nonce of the
// wrong length, or a plaintext that is not a JSON object.
class SignalingFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The guest's password was refused; the message is the sentence shown beside the password field.
class SessionPasswordError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A new session identifier: 16 secure random bytes, 22 characters.
QString randomSessionId();

// A new token: a random session identifier and a 32-byte secure random secret.
InternetJoinToken newJoinToken();

// Seals the payload's JSON with AES-256-GCM under the token's secret and a fresh nonce, bound to
// the session and purpose; gives {"nonce", "ciphertext", "mac"} in unpadded base64url.
QJsonObject encryptEnvelope(
    const InternetJoinToken &token, const QString &purpose, const QJsonObject &payload);

// The payload of an envelope sealed for this token and purpose. Throws SignalingFormatError for
// unreadable fields or a plaintext that is not an object, CipherAuthenticationError when the tag
// does not verify (wrong key, session or purpose, or any changed byte).
QJsonObject decryptEnvelope(
    const InternetJoinToken &token, const QString &purpose, const QJsonObject &envelope);

// Base64url, padded or not, tolerating the standard alphabet and percent-escapes; throws
// SignalingFormatError for text that is not base64.
QByteArray decodeBase64Url(const QString &text);

// PBKDF2-HMAC-SHA256 of the password's UTF-8 with 100000 iterations, 32 bytes; computed on a
// worker thread so that the interface stays responsive.
QCoro::Task<QByteArray> derivePassword(QString trimmedPassword, QByteArray salt);

// The offer's password keys for the host's password (trimmed here): "passwordProtected", and
// only for a protected share "passwordSalt" and "passwordVerifier".
QCoro::Task<QJsonObject> offerPasswordFields(QString password);

// The guest's check against a decrypted offer: completes when no password is needed or the
// typed one matches; otherwise throws SessionPasswordError with "This Internet share requires a
// password." or "Incorrect session password.".
QCoro::Task<void> checkOfferPassword(QJsonObject offer, QString typedPassword);
