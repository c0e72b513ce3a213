#pragma once

#include "domain/share_selection.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <chrono>

// One LAN share. Immutable; the password itself is never kept here.
class ShareSession
{
public:
    static constexpr int idByteCount = 32;

    static ShareSession create(std::chrono::milliseconds lifetime, bool passwordProtected,
                               ShareSelection selection);

    // The same session with another link, typically the LAN URL the server reports.
    ShareSession withShareUrl(const QUrl &shareUrl) const;

    const QString &id() const { return m_id; }
    const ShareSelection &selection() const { return m_selection; }
    const QDateTime &createdAt() const { return m_createdAt; }
    const QDateTime &expiresAt() const { return m_expiresAt; }
    bool passwordProtected() const { return m_passwordProtected; }
    const QUrl &shareUrl() const { return m_shareUrl; }

    // The provisional application link, taviloshare://connect/s/<id>.
    static QUrl buildShareUrl(const QString &id);

private:
    ShareSession(QString id, ShareSelection selection, QDateTime createdAt, QDateTime expiresAt,
                 bool passwordProtected, QUrl shareUrl);

    QString m_id;
    ShareSelection m_selection;
    QDateTime m_createdAt;
    QDateTime m_expiresAt;
    bool m_passwordProtected;
    QUrl m_shareUrl;
};
