#pragma once

#include "platform/firebase/firebase_endpoints.h"

#include <QDateTime>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPromise>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

struct FirebaseUser
{
    QString uid;

    friend bool operator==(const FirebaseUser &, const FirebaseUser &) = default;
};

// Firebase Authentication for one app: the current user, anonymous sign-in and the ID token
// that authorises database requests, refreshed before it expires.
class FirebaseAuth : public QObject
{
    Q_OBJECT
public:
    FirebaseAuth(
        QNetworkAccessManager &network, FirebaseEndpoints endpoints, QObject *parent = nullptr);

    std::optional<FirebaseUser> currentUser() const;

    // Creates a new anonymous user and makes it the current one.
    QCoro::Task<FirebaseUser> signInAnonymously();

    // The current user's ID token, refreshed first when it is about to expire or when
    // forceRefresh is set (the database refused it); none when nobody is signed in. Callers
    // that need a refresh while one is under way share it.
    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh = false);

    void signOut();

signals:
    void currentUserChanged();

private:
    struct Session
    {
        FirebaseUser user;
        QString idToken;
        QString refreshToken;
        QDateTime refreshAt;
    };

    using TokenPromise = QPromise<std::optional<QString>>;

    QCoro::Task<QJsonObject> postForJson(QUrl url, QByteArray body, QByteArray contentType);
    static QDateTime refreshTime(const QJsonValue &expiresIn);
    QCoro::Task<> refresh(std::shared_ptr<TokenPromise> done);

    QNetworkAccessManager &m_network;
    FirebaseEndpoints m_endpoints;
    std::optional<Session> m_session;
    // The refresh under way, if any.
    std::shared_ptr<TokenPromise> m_refresh;
};
