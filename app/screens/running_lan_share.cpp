/*
 * Ties a running server's lifetime to the object that carries it.
 */
#include "screens/running_lan_share.h"

#include "services/lan/lan_share_starter.h"

RunningLanShare::RunningLanShare(
    ShareSession session, std::shared_ptr<LanShareServer> server, QObject *parent)
    : QObject(parent)
    , m_session(std::move(session))
    , m_server(std::move(server))
{
}

RunningLanShare::~RunningLanShare()
{
    stopDetached(m_server);
}

void stopDetached(std::shared_ptr<LanShareServer> server)
{
    if (!server)
        return;
    // The pointer is a parameter, not a capture: parameters live in the coroutine's frame, while
    // captures would die with the lambda after this statement.
    [](std::shared_ptr<LanShareServer> held) -> QCoro::Task<> { co_await held->stop(); }(
                                                 std::move(server));
}
