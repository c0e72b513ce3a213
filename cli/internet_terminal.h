#pragma once

#include "services/internet/internet_peer_session.h"

#include <QNetworkAccessManager>
#include <QString>
#include <exception>
#include <optional>

// What the Internet commands need before they host or join: the Firebase default app with the
// build's settings (or the emulators the environment names) and the WebRTC stack.
class InternetRuntime
{
public:
    InternetRuntime();
    ~InternetRuntime();
    InternetRuntime(const InternetRuntime &) = delete;
    InternetRuntime &operator=(const InternetRuntime &) = delete;

    // Why Internet mode cannot run here; none when it can.
    const std::optional<QString> &failure() const { return m_failure; }

private:
    QNetworkAccessManager m_network;
    std::optional<QString> m_failure;
};

// What a command prints for a failure: the sentence of the application's own refusals, other
// errors in their usual text form.
QString commandErrorText(const std::exception_ptr &error);

// The value of --lanes: how many connections to use at most, 1 to InternetPeerSession::maxLanes;
// none when the text is not such a count.
std::optional<int> parseLaneCount(const QString &text);

// What the commands' help says of --lanes.
inline constexpr auto lanesOptionHelp
    = "  --lanes N          use at most N direct connections side by side, 1 to 6 (default:\n"
      "                     as many as raise the rate, up to 6); 1 sends each file whole\n"
      "                     over the first connection\n";

// "over N connections", the words the commands add for a guest that uses several.
QString laneCountText(int lanes);
