#pragma once

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>

// One TURN server as browsers write it in an iceServers entry: "turn:host[:port][?transport=udp
// |tcp]" with the long-term user name and credential (time-limited ones are "expiry:uid").
struct TurnServer
{
    QString url;
    QString username;
    QString credential;

    friend bool operator==(const TurnServer &, const TurnServer &) = default;
};

// The port a TURN URL without one means.
inline constexpr int defaultTurnPort = 3478;

// Reads the browser's iceServers form: a JSON array of {urls, username, credential} (urls one
// text or several), or an object holding it as "iceServers". Every "turn:" URL becomes one
// entry; "stun:" URLs are skipped (STUN comes from the build's hosts). Throws
// std::invalid_argument with a sentence naming `origin` for anything else, "turns:" included:
// webrtcbin 1.22 speaks plain TCP to such a server, so it would not be the TLS it promises.
QList<TurnServer> parseIceServers(const QByteArray &json, const QString &origin);

// The form webrtcbin's add-turn-server takes: "turn://user:credential@host:port?transport=udp",
// user name and credential URL-escaped (the ':' of a time-limited user name too).
QByteArray gstTurnUrl(const TurnServer &server);

// The name of the variable that replaces the build's TURN servers.
inline constexpr const char *turnServersVariable = "TAVILO_TURN_SERVERS";

// The TURN servers the user configured: TAVILO_TURN_SERVERS when it is set (empty or "[]" turns
// the build's off), else the build's. Throws std::invalid_argument when the text is malformed.
QList<TurnServer> configuredTurnServers(
    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
