#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

// Everything a guest needs to find and open one Internet share: the session record's identifier
// and the 32-byte key that seals its signaling messages. The key travels only in the join link.
class InternetJoinToken
{
public:
    static constexpr int sessionIdLength = 22;
    static constexpr int secretBytes = 32;

    // Throws InvalidArgumentError unless sessionId is 22 base64url characters and secret 32 bytes.
    InternetJoinToken(QString sessionId, QByteArray secret);

    // None for any text that is not a join link; never throws.
    static std::optional<InternetJoinToken> tryParse(const QString &text);

    const QString &sessionId() const { return m_sessionId; }
    const QByteArray &secret() const { return m_secret; }

    // "https://" + join-page host + "/join#" + sessionId + "." + the key in unpadded base64url.
    QUrl uri() const;

    friend bool operator==(const InternetJoinToken &, const InternetJoinToken &) = default;

private:
    QString m_sessionId;
    QByteArray m_secret;
};

// Base64url as links and pasted texts carry it: missing padding is restored, existing padding
// must be exact, and the standard alphabet's "+" and "/" as well as percent-escapes of
// alphabet characters and "=" are tolerated. None when the text is not base64.
std::optional<QByteArray> decodeBase64UrlTolerant(const QString &text);
