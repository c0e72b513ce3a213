#include "platform/webrtc/turn_servers.h"

#include "build_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <stdexcept>

namespace {

// turn:host[:port][?transport=udp|tcp]; the host a name, an IPv4 address or a bracketed IPv6 one.
const QRegularExpression turnUrlPattern(QStringLiteral(
    R"(^turn:(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)(?::([0-9]{1,5}))?)"
    R"((?:\?transport=(udp|tcp))?$)"));

[[noreturn]] void refuse(const QString &origin, const QString &problem)
{
    throw std::invalid_argument((origin + QStringLiteral(": ") + problem).toStdString());
}

QStringList urlsOf(const QJsonObject &entry, const QString &origin)
{
    const QJsonValue urls = entry.value(QStringLiteral("urls"));
    if (urls.isString())
        return {urls.toString()};
    QStringList list;
    if (urls.isArray()) {
        for (const QJsonValue &url : urls.toArray()) {
            if (!url.isString())
                refuse(origin, QStringLiteral("every URL must be a text."));
            list.append(url.toString());
        }
    }
    if (list.isEmpty())
        refuse(origin, QStringLiteral("every entry needs \"urls\"."));
    return list;
}

void checkTurnUrl(const QString &url, const QString &origin)
{
    if (url.startsWith(QLatin1String("turns:")))
        refuse(origin,
            QStringLiteral("%1: \"turns:\" is not offered, because this WebRTC stack would speak "
                           "plain TCP to it; use \"turn:…?transport=tcp\".")
                .arg(url));
    const QRegularExpressionMatch match = turnUrlPattern.match(url);
    if (!match.hasMatch())
        refuse(origin,
            QStringLiteral("%1 is not of the form turn:host[:port][?transport=udp|tcp].").arg(url));
    if (match.capturedLength(2) > 0) {
        const int port = match.captured(2).toInt();
        if (port < 1 || port > 65535)
            refuse(origin, QStringLiteral("%1 names no valid port.").arg(url));
    }
}

} // namespace

QList<TurnServer> parseIceServers(const QByteArray &json, const QString &origin)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        refuse(origin, QStringLiteral("not JSON (%1).").arg(error.errorString()));
    QJsonArray entries;
    if (document.isArray())
        entries = document.array();
    else if (document.isObject() && document.object().value(QStringLiteral("iceServers")).isArray())
        entries = document.object().value(QStringLiteral("iceServers")).toArray();
    else
        refuse(origin, QStringLiteral("expected a list of ICE servers."));

    QList<TurnServer> servers;
    for (const QJsonValue &value : std::as_const(entries)) {
        if (!value.isObject())
            refuse(origin, QStringLiteral("every ICE server must be an object."));
        const QJsonObject entry = value.toObject();
        const QString username = entry.value(QStringLiteral("username")).toString();
        const QString credential = entry.value(QStringLiteral("credential")).toString();
        for (const QString &url : urlsOf(entry, origin)) {
            if (url.startsWith(QLatin1String("stun:")))
                continue;
            checkTurnUrl(url, origin);
            if (username.isEmpty() || credential.isEmpty())
                refuse(origin, QStringLiteral("%1 needs a username and a credential.").arg(url));
            servers.append({url, username, credential});
        }
    }
    return servers;
}

QByteArray gstTurnUrl(const TurnServer &server)
{
    const QRegularExpressionMatch match = turnUrlPattern.match(server.url);
    if (!match.hasMatch())
        throw std::invalid_argument("Not a TURN URL: " + server.url.toStdString());
    const QString port
        = match.capturedLength(2) > 0 ? match.captured(2) : QString::number(defaultTurnPort);
    QByteArray url = "turn://" + QUrl::toPercentEncoding(server.username) + ':'
        + QUrl::toPercentEncoding(server.credential) + '@' + match.captured(1).toUtf8() + ':'
        + port.toUtf8();
    if (match.capturedLength(3) > 0)
        url += "?transport=" + match.captured(3).toUtf8();
    return url;
}

QList<TurnServer> configuredTurnServers(const QProcessEnvironment &environment)
{
    if (environment.contains(QLatin1String(turnServersVariable))) {
        const QByteArray text = environment.value(QLatin1String(turnServersVariable)).toUtf8();
        if (text.trimmed().isEmpty())
            return {};
        return parseIceServers(text, QLatin1String(turnServersVariable));
    }
    const std::string_view built = buildsettings::turnServers;
    if (built.empty())
        return {};
    return parseIceServers(QByteArray(built.data(), qsizetype(built.size())),
        QStringLiteral("TAVILO_TURN_SERVERS (build setting)"));
}
