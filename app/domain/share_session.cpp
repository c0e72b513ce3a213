/*
 * Assembles the record of a share: a random identifier, its lifetime and a link made from the
 * identifier. A different link is set on a copy, so the original session keeps its own.
 */
#include "domain/share_session.h"

#include "domain/secure_token.h"

ShareSession::ShareSession(QString id, ShareSelection selection, QDateTime createdAt,
                           QDateTime expiresAt, bool passwordProtected, QUrl shareUrl)
    : m_id(std::move(id))
    , m_selection(std::move(selection))
    , m_createdAt(std::move(createdAt))
    , m_expiresAt(std::move(expiresAt))
    , m_passwordProtected(passwordProtected)
    , m_shareUrl(std::move(shareUrl))
{
}

ShareSession ShareSession::create(std::chrono::milliseconds lifetime, bool passwordProtected,
                                  ShareSelection selection)
{
    // One clock reading serves both times, so they lie exactly one lifetime apart.
    const QDateTime createdAt = QDateTime::currentDateTime();
    QString id = secureToken(idByteCount);
    // The link must be built before the identifier is moved into the constructor.
    QUrl url = buildShareUrl(id);
    return ShareSession(std::move(id), std::move(selection), createdAt,
                        createdAt.addMSecs(lifetime.count()), passwordProtected, std::move(url));
}

ShareSession ShareSession::withShareUrl(const QUrl &shareUrl) const
{
    ShareSession copy = *this;
    copy.m_shareUrl = shareUrl;
    return copy;
}

QUrl ShareSession::buildShareUrl(const QString &id)
{
    QUrl url;
    url.setScheme(QStringLiteral("taviloshare"));
    url.setHost(QStringLiteral("connect"));
    // This path has the "/s/<id>" ending that ShareLink::tryParse() looks for.
    url.setPath(QStringLiteral("/s/") + id);
    return url;
}
