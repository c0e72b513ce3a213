#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <variant>

class DevBackend;

// A TURN relay that shares a secret with this backend, as coturn's use-auth-secret with
// static-auth-secret does (the TURN REST form): each signed-in user gets a user name
// "expiry:uid" and the credential base64(HMAC-SHA1(secret, user name)), so no password lives in
// the applications and every credential ends on its own.
struct DevTurnRelay
{
    QByteArray secret;
    // In the browser's form, turn:host:port?transport=udp|tcp.
    QStringList urls;
};

// Credentials never outlive the longest share.
inline constexpr std::chrono::seconds maxTurnCredentialLifetime {24 * 3600};

// The --turn-url values, checked: "turn:host[:port][?transport=udp|tcp]", and a bare
// "turn:host" standing for UDP and TCP on 3478 and TCP on 443 (the port firewalls leave open).
// Returns the reason a value cannot be used.
std::variant<QStringList, QString> turnRelayUrls(const QStringList &given);

// The answer of /turnCredentials in the browser's iceServers form, with "ttl" in seconds.
QJsonObject turnCredentials(
    const DevTurnRelay &relay, const QString &uid, qint64 nowSeconds, qint64 validSeconds);

// Answers GET /turnCredentials?auth=ID-TOKEN[&ttl=SECONDS] for signed-in users, with an empty
// list when no relay is set. Call before the backend starts.
void addTurnCredentialsRoute(DevBackend &backend, DevTurnRelay relay);
