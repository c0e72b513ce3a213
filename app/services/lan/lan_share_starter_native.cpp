#include "services/lan/lan_share_starter_native.h"

#include "services/lan/host_server.h"

namespace {

class NativeLanShareServer : public LanShareServer
{
public:
    explicit NativeLanShareServer(std::unique_ptr<HostServerHandle> handle)
        : m_handle(std::move(handle))
    {
    }
    QUrl url() const override { return m_handle->url(); }
    QCoro::Task<> stop() override { return m_handle->stop(); }

private:
    std::unique_ptr<HostServerHandle> m_handle;
};

} // namespace

QCoro::Task<std::shared_ptr<LanShareServer>> NativeLanShareStarter::start(
    ShareSession session, std::optional<QString> password)
{
    std::unique_ptr<HostServerHandle> handle
        = co_await startHostServer(std::move(session), std::move(password));
    co_return std::make_shared<NativeLanShareServer>(std::move(handle));
}
