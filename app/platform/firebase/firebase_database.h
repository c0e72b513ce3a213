#pragma once

#include "platform/firebase/firebase_auth.h"
#include "platform/firebase/firebase_endpoints.h"

#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

class DatabaseReference;

// The Realtime Database of one app, spoken over its REST and streaming protocol. Requests carry
// the current user's ID token; a refused token is refreshed once and the request repeated.
class FirebaseDatabase : public QObject
{
    Q_OBJECT
public:
    FirebaseDatabase(QNetworkAccessManager &network, FirebaseAuth &auth,
        FirebaseEndpoints endpoints, QObject *parent = nullptr);

    // A reference to path ("a/b"; "" or "/" is the root).
    DatabaseReference ref(const QString &path = {});

    QNetworkAccessManager &network() { return m_network; }
    FirebaseAuth &auth() { return m_auth; }
    const FirebaseEndpoints &endpoints() const { return m_endpoints; }

    // The REST address of a location, with the namespace and, when given, the token.
    QUrl locationUrl(const QStringList &path, const std::optional<QString> &idToken,
        const QList<std::pair<QString, QString>> &parameters = {}) const;

    // One REST call; throws FirebaseError with the service's text when it is refused.
    QCoro::Task<QByteArray> call(QByteArray method, QStringList path,
        QList<std::pair<QString, QString>> parameters, std::optional<QByteArray> body);

private:
    QNetworkAccessManager &m_network;
    FirebaseAuth &m_auth;
    FirebaseEndpoints m_endpoints;
};

// The database's error text from a refused request's body ({"error": "..."}).
QString databaseErrorMessage(int status, const QByteArray &body, const QString &networkError);
