#pragma once

#include "platform/firebase/firebase_event_folder.h"
#include "platform/firebase/firebase_sse_parser.h"

#include <QJsonValue>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorotask.h>

class FirebaseDatabase;

// A live watch of one database location over the streaming protocol. It follows redirects,
// renews its token when the server revokes it, and reconnects after a dropped stream without
// repeating events it already reported.
class DatabaseListener : public QObject
{
    Q_OBJECT
public:
    DatabaseListener(FirebaseDatabase &database, QStringList segments);
    ~DatabaseListener() override;

    // Ends the watch; no signal follows.
    void cancel();
    bool isCanceled() const { return m_canceled; }

signals:
    // The whole value of the location, null when it does not exist. Sent for the first
    // snapshot and whenever the value changes.
    void valueChanged(const QJsonValue &value);
    void childAdded(const QString &key, const QJsonValue &value);
    void childChanged(const QString &key, const QJsonValue &value);
    void childRemoved(const QString &key, const QJsonValue &oldValue);
    // The watch ended for good: the rules refuse it, or the sign-in cannot be renewed.
    void failed(const QString &message);

private:
    QCoro::Task<> connectStream(bool refreshToken);
    void openStream(const QUrl &url);
    void onReadyRead();
    void onFinished();
    void handleEvent(const SseEvent &event);
    void reconnectLater();
    void fail(const QString &message);
    void closeReply();

    FirebaseDatabase &m_database;
    QStringList m_segments;
    QPointer<QNetworkReply> m_reply;
    QUrl m_url;
    SseParser m_parser;
    EventFolder m_folder;
    QTimer m_retryTimer;
    int m_redirects = 0;
    int m_failedAttempts = 0;
    // Set after a refused token was renewed, so that a second refusal is final.
    bool m_renewedToken = false;
    bool m_canceled = false;
};
