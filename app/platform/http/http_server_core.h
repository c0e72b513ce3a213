#pragma once

#include "platform/http/http_handler_pool.h"
#include "platform/http/http_server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

class HttpConnection;

// Of one request a handler thread runs: who may still answer it. The I/O thread cancels it when
// it gives up on the handler or the connection closes; a handler thread that sends the first
// piece of a file answer itself claims it first. Whichever comes first wins.
class HandlerAnswer
{
public:
    // Any thread: false when the answer is being sent, and the socket is in use meanwhile.
    bool cancel()
    {
        State state = State::Open;
        return m_state.compare_exchange_strong(state, State::Cancelled)
            || state == State::Cancelled;
    }
    // Any thread: false when cancelled.
    bool claimForSending()
    {
        State state = State::Open;
        return m_state.compare_exchange_strong(state, State::Sending);
    }
    bool isCancelled() const { return m_state.load() == State::Cancelled; }

private:
    enum class State { Open, Cancelled, Sending };
    std::atomic<State> m_state = State::Open;
};

// The status line's reason phrase for a status code.
std::string_view httpReasonPhrase(int status);

// The server behind HttpServer: the listening socket on a thread of its own, the I/O threads
// with their connections, the handler threads and the file threads. Connections are spread
// over the I/O threads as they arrive.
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
    // gets the response on that thread. A request whose client is at its cap of running
    // handlers waits for one of them; once its answer is cancelled, a request not yet started
    // never is.
    void handle(HttpRequest request, std::shared_ptr<HandlerAnswer> answer,
        std::function<void(HttpResponse)> done);
    // Handlers run away from the I/O threads, so done may wait on the file system.
    bool hasHandlerThreads() const { return m_handlers.has_value(); }
    // Any thread: runs a step of a file transfer on a file thread.
    void sendFile(std::function<void()> task);
    // Any thread: steps of other transfers wait for a file thread.
    bool fileSendsWaiting() const { return m_fileThreads.hasQueuedTasks(); }
    // Any thread: polls readable while steps of other transfers wait for a file thread (-1
    // when there is no such descriptor).
    int fileSendsWaitingSignal() const { return m_fileThreads.queuedSignal(); }
    // Any thread: the server holds enough connections that slow clients must make room.
    bool isCrowded() const;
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
    // Handlers running for one client address, and its requests waiting for one to end.
    struct ClientWork
    {
        std::size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };

    void runIoThread(IoThread &thread);
    void accept();
    void admit(boost::asio::ip::tcp::socket socket, std::size_t ioIndex);
    bool makeRoomFor(const std::string &clientAddress, std::shared_ptr<HttpConnection> &evicted);
    std::shared_ptr<HttpConnection> evictForNewcomer();
    HttpResponse runHandler(const HttpRequest &request);
    void startWork(const std::string &clientAddress, std::function<void()> task);
    void finishWork(const std::string &clientAddress);
    void shutdownNow();
    void abortConnectionsOf(std::size_t ioIndex);

    const Options m_options;
    const Handler m_handler;
    std::vector<std::unique_ptr<IoThread>> m_ioThreads;
    // Accepting moves no data, so that a busy I/O thread never stops the server accepting.
    IoThread m_acceptThread;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_acceptRetry;
    std::size_t m_nextIo = 0;
    std::optional<HttpHandlerPool> m_handlers;
    HttpHandlerPool m_fileThreads;

    std::mutex m_workMutex;
    std::unordered_map<std::string, ClientWork> m_work;

    std::mutex m_connectionsMutex;
    std::uint64_t m_nextId = 1;
    // By id, so oldest first.
    std::map<std::uint64_t, Registered> m_connections;
    std::atomic<std::size_t> m_connectionCount = 0;

    std::mutex m_mutex;
    bool m_closing = false;
    bool m_finished = false;
    std::size_t m_runningThreads = 0;
    std::vector<std::function<void()>> m_onClosed;
    std::uint16_t m_port = 0;
};
