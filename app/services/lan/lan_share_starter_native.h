#pragma once

#include "services/lan/lan_share_starter.h"

// Starts the real LAN host server.
class NativeLanShareStarter : public LanShareStarter
{
public:
    QCoro::Task<std::shared_ptr<HostServerHandle>> start(
        ShareSession session, std::optional<QString> password) override;
};
