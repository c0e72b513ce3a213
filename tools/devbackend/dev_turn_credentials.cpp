/*
 * Hands signed-in users short-lived credentials for a TURN relay. turnRelayUrls checks and expands
 * the configured URLs beforehand; the route then authenticates each request, settles the lifetime
 * and lets turnCredentials compute a name and password. The relay needs no list of users, because
 * it can recompute the password from the name and the shared secret.
 */
#include "dev_turn_credentials.h"

#include "dev_backend.h"
#include "platform/webrtc/turn_servers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QUrlQuery>
#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::string_view credentialsPath = "/turnCredentials";
// The port of HTTPS, which networks that block most others usually leave open.
constexpr int firewallFriendlyPort = 443;

HttpResponse jsonAnswer(int status, const QJsonObject &body)
{
    HttpResponse response;
    response.status = status;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    // The body may hold credentials, so no cache may keep it.
    response.setHeader("Cache-Control", "no-store");
    response.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    return response;
}

} // namespace

// Returns the URLs to use, or a message for the user at the first one that fails.
std::variant<QStringList, QString> turnRelayUrls(const QStringList &given)
{
    QStringList urls;
    for (const QString &url : given) {
        // A single colon is the scheme's, so the URL names no port. "turn:host" expands to UDP and
        // TCP on the default port and TCP on 443; "turn:host:5000" has two colons and stays as
        // given.
        const bool bareHost = !url.contains(QLatin1Char('?')) && url.count(QLatin1Char(':')) == 1
            && !url.contains(QLatin1Char('['));
        const QStringList expanded = bareHost
            ? QStringList {url + QStringLiteral(":%1?transport=udp").arg(defaultTurnPort),
                url + QStringLiteral(":%1?transport=tcp").arg(defaultTurnPort),
                url + QStringLiteral(":%1?transport=tcp").arg(firewallFriendlyPort)}
            : QStringList {url};
        for (const QString &one : expanded) {
            try {
                const QJsonArray servers {
                    QJsonObject {{"urls", one}, {"username", "check"}, {"credential", "check"}}};
                // Runs each URL through the parser used for TURN settings, so one it cannot use is
                // caught here and not when a guest connects.
                if (parseIceServers(QJsonDocument(servers).toJson(), QStringLiteral("--turn-url"))
                        .isEmpty())
                    return QStringLiteral("--turn-url takes a turn: URL, not %1.").arg(one);
            } catch (const std::invalid_argument &error) {
                return QString::fromUtf8(error.what());
            }
            urls.append(one);
        }
    }
    return urls;
}

QJsonObject turnCredentials(
    const DevTurnRelay &relay, const QString &uid, qint64 nowSeconds, qint64 validSeconds)
{
    // Without a relay the answer is still well formed: an empty list and no lifetime.
    if (relay.secret.isEmpty() || relay.urls.isEmpty())
        return {{"iceServers", QJsonArray()}};
    // The name carries its own expiry: at second 1000 with 600 seconds allowed, user "u1" becomes
    // "1600:u1". The password is the HMAC-SHA1 of that name, so changing the time or user
    // invalidates it.
    const QString username = QString::number(nowSeconds + validSeconds) + QLatin1Char(':') + uid;
    const QByteArray credential = QMessageAuthenticationCode::hash(
        username.toUtf8(), relay.secret, QCryptographicHash::Sha1)
                                      .toBase64();
    const QJsonObject server {{"urls", QJsonArray::fromStringList(relay.urls)},
        {"username", username}, {"credential", QString::fromLatin1(credential)}};
    return {{"iceServers", QJsonArray {server}}, {"ttl", validSeconds}};
}

void addTurnCredentialsRoute(DevBackend &backend, DevTurnRelay relay)
{
    // Holds the backend by reference, so the backend must outlive the route. The handler runs on
    // the socket threads and only reads what it captured.
    backend.addRoute([&backend, relay = std::move(relay)](
                         const HttpRequest &request) -> std::optional<HttpResponse> {
        if (request.path() != credentialsPath)
            return std::nullopt;
        if (request.method != "GET")
            return jsonAnswer(405, {{"error", "Method not allowed"}});
        const std::optional<QString> uid = backend.signedInUser(request);
        if (!uid)
            return jsonAnswer(401, {{"error", "Permission denied"}});
        const QUrlQuery query(QString::fromUtf8(request.query()));
        qint64 validSeconds = maxTurnCredentialLifetime.count();
        if (query.hasQueryItem(QStringLiteral("ttl"))) {
            bool valid = false;
            const qint64 asked = query.queryItemValue(QStringLiteral("ttl")).toLongLong(&valid);
            // Refuses zero, negative numbers, text and numbers too large for 64 bits.
            if (!valid || asked < 1)
                return jsonAnswer(400, {{"error", "ttl takes a positive number of seconds"}});
            // A client may shorten the lifetime but not extend it past the maximum.
            validSeconds = std::min(asked, validSeconds);
        }
        return jsonAnswer(
            200, turnCredentials(relay, *uid, QDateTime::currentSecsSinceEpoch(), validSeconds));
    });
}
