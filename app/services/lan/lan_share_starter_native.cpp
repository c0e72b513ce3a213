/*
 * Passes the session and password on to startHostServer and hands back the handle it yields.
 */
#include "services/lan/lan_share_starter_native.h"

#include "services/lan/host_server.h"

QCoro::Task<std::shared_ptr<HostServerHandle>> NativeLanShareStarter::start(
    ShareSession session, std::optional<QString> password)
{
    co_return co_await startHostServer(std::move(session), std::move(password));
}
