#pragma once

#include "domain/share_session.h"
#include "services/lan/host_server_handle.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

// Starts the LAN server for one share; the screens hold one, so that tests can give a fake.
class LanShareStarter
{
public:
    virtual ~LanShareStarter() = default;
    // The password is the session password as typed, or none for an open share. Fails with
    // an error whose text explains why the share cannot start.
    virtual QCoro::Task<std::shared_ptr<HostServerHandle>> start(
        ShareSession session, std::optional<QString> password)
        = 0;
};
