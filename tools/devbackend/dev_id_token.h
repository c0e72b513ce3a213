#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// What a valid ID token says about its holder.
struct IdTokenClaims
{
    QString uid;
    qint64 expiresAtMilliseconds = 0;
};

// Issues and checks the backend's ID tokens: JWTs signed with HMAC-SHA256 under a key drawn when
// the signer is made. Anyone who reaches the backend can sign in, so a token nobody can make or
// alter is what keeps one client from acting as another user or stretching a token's life.
class IdTokenSigner
{
public:
    IdTokenSigner();

    // The signed token carrying the claims.
    QString sign(const QJsonObject &claims) const;
    // The holder of a token this signer issued; none for anything else, including a token
    // whose header or claims were changed or that names no user.
    std::optional<IdTokenClaims> verify(const QString &token) const;

private:
    QByteArray signature(const QByteArray &signedPart) const;

    QByteArray m_key;
};
