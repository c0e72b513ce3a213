/*
 * Stops a server through a detached coroutine whose own parameter keeps the server alive
 * meanwhile.
 */
#include "services/lan/host_server_handle.h"

void stopDetached(std::shared_ptr<HostServerHandle> server)
{
    if (!server)
        return;
    [](std::shared_ptr<HostServerHandle> held) -> QCoro::Task<> { co_await held->stop(); }(
                                                   std::move(server));
}
