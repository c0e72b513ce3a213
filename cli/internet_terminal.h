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
