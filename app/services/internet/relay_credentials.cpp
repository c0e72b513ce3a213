/*
 * Finds the address that hands out TURN credentials and asks it for relays on behalf of the
 * signed-in user. A missing address, a missing token, a failed request and an unparsable answer
 * all end in an empty list, so the caller sees no difference between them.
 */
#include "services/internet/relay_credentials.h"

#include "build_settings.h"
#include "platform/firebase/firebase_database.h"
#include "platform/firebase/firebase_http.h"
#include "platform/firebase/firebase_options.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QUrlQuery>
#include <memory>
#include <stdexcept>

namespace {

// The handshake waits for this at most; a slow answer costs the relay, not the share.
constexpr int credentialsTimeoutMilliseconds = 10000;
constexpr auto credentialsPath = "/turnCredentials";

} // namespace

std::optional<QUrl> relayCredentialsUrl(const FirebaseEndpoints &endpoints)
{
    const std::string_view configured = buildsettings::turnCredentialsUrl;
    if (!configured.empty())
        return QUrl(QString::fromUtf8(configured.data(), qsizetype(configured.size())));
    // Only an emulator-compatible rendezvous names a namespace; Firebase itself has no such
    // address.
    if (endpoints.databaseNamespace.isEmpty())
        return std::nullopt;
    QUrl url = endpoints.databaseRoot;
    // Replaces any path of the database root but keeps its scheme, host and port.
    url.setPath(QLatin1String(credentialsPath));
    return url;
}

QCoro::Task<QList<TurnServer>> fetchRelayCredentials(std::chrono::seconds validFor)
{
    FirebaseDatabase &database = FirebaseApp::database();
    std::optional<QUrl> url = relayCredentialsUrl(database.endpoints());
    if (!url)
        co_return {};
    const std::optional<QString> token = co_await database.auth().idToken();
    if (!token)
        co_return {};
    // Starts from the URL's own query, so parameters in a configured address survive beside the
    // two added here.
    QUrlQuery query(*url);
    query.addQueryItem(QStringLiteral("auth"), *token);
    // A zero or negative duration is sent as 1; 90 seconds go out as "90".
    query.addQueryItem(
        QStringLiteral("ttl"), QString::number(std::max<qint64>(validFor.count(), 1)));
    url->setQuery(query);
    std::unique_ptr<QNetworkReply> reply(
        database.network().get(firebaseRequest(*url, credentialsTimeoutMilliseconds)));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        co_return {};
    try {
        // The label passed along is host and path only, without the query that carries the token.
        co_return parseIceServers(reply->readAll(), url->host() + QLatin1String(credentialsPath));
    } catch (const std::invalid_argument &) {
        co_return {};
    }
}
