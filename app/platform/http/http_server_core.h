#pragma once

#include "platform/http/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpConnection;

// The status line's reason phrase for a status code.
std::string httpReasonPhrase(int status);

// The server behind HttpServer: the listening socket, the I/O thread and the open
// connections. Everything but close() runs on the I/O thread.
class HttpServerCore : public std::enable_shared_from_this<HttpServerCore>
{
public:
    using Options = HttpServer::Options;
    using Handler = HttpServer::Handler;

    HttpServerCore(Options options, Handler handler);

    void bind();
    void startThread();
    void close(std::function<void()> onClosed);
    void joinThread();
    void forget(std::uint64_t id) { m_connections.erase(id); }
    HttpResponse errorResponse(int status) const;
    std::uint16_t port() const { return m_port; }

    boost::asio::io_context io {1};
    const HttpServerLimits limits;
    const Handler handler;

private:
    void accept();
    void admit(boost::asio::ip::tcp::socket socket);
    bool makeRoomFor(const std::string &clientAddress);
    void shutdownNow();

    struct Registered
    {
        std::weak_ptr<HttpConnection> connection;
        std::string clientAddress;
    };

    const Options m_options;
    boost::asio::ip::tcp::acceptor m_acceptor {io};
    boost::asio::steady_timer m_acceptRetry {io};
    std::thread m_thread;
    std::uint64_t m_nextId = 1;
    // By id, so oldest first.
    std::map<std::uint64_t, Registered> m_connections;

    std::mutex m_mutex;
    bool m_closing = false;
    bool m_finished = false;
    std::vector<std::function<void()>> m_onClosed;
    std::uint16_t m_port = 0;
};
