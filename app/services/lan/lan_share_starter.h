#pragma once

#include "domain/share_session.h"

#include <QCoro/QCoroTask>
#include <QUrl>
#include <memory>
#include <optional>

// A running LAN share as the screens see it.
class LanShareServer
{
public:
    virtual ~LanShareServer() = default;
    // The share's LAN URL, http://<address>:<port>/s/<id>.
    virtual QUrl url() const = 0;
    // Closes the server and its connections; safe to call again.
    virtual QCoro::Task<> stop() = 0;
};

// Starts the LAN server for one share.
class LanShareStarter
{
public:
    virtual ~LanShareStarter() = default;
    // The password is the session password as typed, or none for an open share. Fails with
    // an error whose text explains why the share cannot start.
    virtual QCoro::Task<std::shared_ptr<LanShareServer>> start(
        ShareSession session, std::optional<QString> password)
        = 0;
};
