#pragma once

#include "platform/http/http_handler_pool.h"
#include "platform/http/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class HttpConnection;

// The status line's reason phrase for a status code.
std::string httpReasonPhrase(int status);

// The server behind HttpServer: the listening socket, the I/O threads with their connections,
// and the handler threads. Connections are spread over the I/O threads as they arrive; the
// listening socket lives on the first.
class HttpServerCore : public std::enable_shared_from_this<HttpServerCore>
{
public:
    using Options = HttpServer::Options;
    using Handler = HttpServer::Handler;

    HttpServerCore(Options options, Handler handler);

    void bind();
    void startThreads();
    void close(std::function<void()> onClosed);
    void joinThreads();
    std::uint16_t port() const { return m_port; }

    // Runs the handler, on a handler thread when the server has them, else right here; done
    // gets the response on that thread.
    void handle(HttpRequest request, std::function<void(HttpResponse)> done);
    // On the I/O thread: the immediate handler's answer, if it has one.
    std::optional<HttpResponse> answerAtOnce(const HttpRequest &request);
    HttpResponse errorResponse(int status) const;
    // Any thread: the connection has closed.
    void forget(std::uint64_t id);

    const HttpServerLimits limits;

private:
    struct IoThread
    {
        boost::asio::io_context io {1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy {
            io.get_executor()};
        std::thread thread;
    };
    struct Registered
    {
        std::weak_ptr<HttpConnection> connection;
        std::string clientAddress;
        std::size_t ioIndex = 0;
    };

    void runIoThread(IoThread &thread);
    void accept();
    void admit(boost::asio::ip::tcp::socket socket, std::size_t ioIndex);
    bool makeRoomFor(const std::string &clientAddress, std::shared_ptr<HttpConnection> &evicted);
    void shutdownNow();
    void abortConnectionsOf(std::size_t ioIndex);

    const Options m_options;
    const Handler m_handler;
    std::vector<std::unique_ptr<IoThread>> m_ioThreads;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_acceptRetry;
    std::size_t m_nextIo = 0;
    std::optional<HttpHandlerPool> m_handlers;

    std::mutex m_connectionsMutex;
    std::uint64_t m_nextId = 1;
    // By id, so oldest first.
    std::map<std::uint64_t, Registered> m_connections;

    std::mutex m_mutex;
    bool m_closing = false;
    bool m_finished = false;
    std::size_t m_runningThreads = 0;
    std::vector<std::function<void()>> m_onClosed;
    std::uint16_t m_port = 0;
};
