#pragma once

#include "platform/http/http_message.h"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class HttpConnection;
class HttpServerCore;

// A streamed response body as its owner sees it, from any thread: writes and the end are
// posted to the connection's I/O thread.
class HttpStreamState : public HttpResponseStream
{
public:
    // Writes are posted to the connection's executor; holding the server keeps it alive.
    HttpStreamState(std::weak_ptr<HttpServerCore> server, std::weak_ptr<HttpConnection> connection,
        boost::asio::any_io_executor executor);

    bool write(std::string data) override;
    void finish() override;
    bool isOpen() const override;
    void setOnClosed(std::function<void()> onClosed) override;

    // I/O thread: the connection is done with this stream.
    void markClosed();

private:
    template<typename Action> bool post(Action action);

    const std::weak_ptr<HttpServerCore> m_server;
    const std::weak_ptr<HttpConnection> m_connection;
    const boost::asio::any_io_executor m_executor;
    mutable std::mutex m_mutex;
    bool m_open = true;
    bool m_notified = false;
    std::function<void()> m_onClosed;
};
