/*
 * Signs claims into a three-part token and reads them back only when the signature matches. Both
 * directions use the same random key held in memory, so tokens from another signer, or from before
 * a restart, are refused.
 */
#include "dev_id_token.h"

#include "domain/secure_token.h"
#include "platform/crypto/digest.h"

#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QStringList>

namespace {

constexpr int keyBytes = 32;
constexpr auto header = R"({"alg":"HS256","typ":"JWT"})";

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> fromBase64Url(const QString &text)
{
    // Any character outside the alphabet fails the decoding instead of being skipped; toLatin1
    // turns characters it cannot express into "?", which fails as well.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

IdTokenSigner::IdTokenSigner()
    : m_key(secureRandomBytes(keyBytes))
{
}

QByteArray IdTokenSigner::signature(const QByteArray &signedPart) const
{
    return QMessageAuthenticationCode::hash(signedPart, m_key, QCryptographicHash::Sha256);
}

QString IdTokenSigner::sign(const QJsonObject &claims) const
{
    const QByteArray signedPart
        = base64Url(header) + '.' + base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(signedPart + '.' + base64Url(signature(signedPart)));
}

std::optional<IdTokenClaims> IdTokenSigner::verify(const QString &token) const
{
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3)
        return std::nullopt;
    const auto givenSignature = fromBase64Url(parts.at(2));
    const QByteArray signedPart = (parts.at(0) + u'.' + parts.at(1)).toLatin1();
    // The signature is checked before the payload is decoded, in a time that does not reveal how
    // many bytes matched.
    if (!givenSignature || !constantTimeEquals(*givenSignature, signature(signedPart)))
        return std::nullopt;
    // Only what this signer wrote gets here, so the header needs no second look.
    const auto payload = fromBase64Url(parts.at(1));
    if (!payload)
        return std::nullopt;
    const QJsonObject claims = QJsonDocument::fromJson(*payload).object();
    const QString uid = claims.value("user_id").toString();
    if (uid.isEmpty() || !claims.value("exp_ms").isDouble())
        return std::nullopt;
    // The expiry is only reported, not compared with the clock; the caller must do that.
    return IdTokenClaims {uid, static_cast<qint64>(claims.value("exp_ms").toDouble())};
}
