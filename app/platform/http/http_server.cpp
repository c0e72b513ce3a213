#include "platform/http/http_server.h"

#include "platform/http/http_connection.h"
#include "platform/http/http_server_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A failed accept (for example no free descriptors) is retried after this pause.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// File slices up to this size are read where the handler ran and go out with the header in
// one write, which costs fewer system calls than a sendfile.
constexpr std::uint64_t readAtOnceBytes = 16 * 1024;
// From this share of the connection cap on, request headers get the shorter deadline.
constexpr std::size_t crowdedPercent = 75;

void readSmallFileBody(HttpResponse &response)
{
    const auto *file = std::get_if<HttpFileBody>(&response.body);
    if (!file || file->length > readAtOnceBytes)
        return;
    std::string data(static_cast<std::size_t>(file->length), '\0');
    std::size_t read = 0;
    while (read < data.size()) {
        const ssize_t n = ::pread(file->file.descriptor(), data.data() + read, data.size() - read,
            static_cast<off_t>(file->offset + read));
        if (n < 0 && errno == EINTR)
            continue;
        // A file that shrank is left to the sendfile path, which ends the response early.
        if (n <= 0)
            return;
        read += static_cast<std::size_t>(n);
    }
    response.body = std::move(data);
}

HttpResponse plainErrorResponse(int status)
{
    HttpResponse response;
    response.status = status;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = std::to_string(status) + " " + std::string(httpReasonPhrase(status)) + "\n";
    return response;
}

} // namespace

std::size_t raiseOpenFileLimit()
{
    // Where the hard limit is unlimited, the kernel still refuses more than its own maximum.
    constexpr rlim_t unlimitedFallback = 1 << 20;
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? unlimitedFallback : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string_view httpReasonPhrase(int status)
{
    const auto reason = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
    return reason == "<unknown-status>" ? std::string_view("Unknown")
                                        : std::string_view(reason.data(), reason.size());
}

HttpServerCore::HttpServerCore(Options options, Handler handler)
    : limits(options.limits)
    , m_options(std::move(options))
    , m_handler(std::move(handler))
    , m_ioThreads([count = std::max<std::size_t>(m_options.ioThreads, 1)] {
        std::vector<std::unique_ptr<IoThread>> threads;
        for (std::size_t i = 0; i < count; ++i)
            threads.push_back(std::make_unique<IoThread>());
        return threads;
    }())
    , m_acceptor(m_acceptThread.io)
    , m_acceptRetry(m_acceptThread.io)
    , m_fileThreads(m_options.fileThreads, m_options.maxFileThreads)
{
    if (m_options.handlerThreads > 0)
        m_handlers.emplace(m_options.handlerThreads, m_options.maxHandlerThreads);
}

HttpResponse HttpServerCore::errorResponse(int status) const
{
    if (m_options.errorResponder) {
        try {
            return m_options.errorResponder(status);
        } catch (...) {
        }
    }
    return plainErrorResponse(status);
}

void HttpServerCore::bind()
{
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(m_options.address), m_options.port);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(asio::socket_base::max_listen_connections);
        m_port = m_acceptor.local_endpoint().port();
    } catch (const boost::system::system_error &e) {
        throw std::system_error(e.code().value(), std::system_category(),
            "Cannot listen on " + m_options.address + ":" + std::to_string(m_options.port));
    }
}

void HttpServerCore::startThreads()
{
    accept();
    m_runningThreads = m_ioThreads.size() + 1;
    for (const auto &thread : m_ioThreads)
        thread->thread = std::thread([this, &thread = *thread] { runIoThread(thread); });
    m_acceptThread.thread = std::thread([this] { runIoThread(m_acceptThread); });
}

void HttpServerCore::runIoThread(IoThread &thread)
{
    for (;;) {
        try {
            thread.io.run();
            break;
        } catch (...) {
            // A fault in one connection must not end every other one.
        }
    }
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        if (--m_runningThreads > 0)
            return;
        m_finished = true;
        callbacks.swap(m_onClosed);
    }
    for (const auto &callback : callbacks)
        callback();
}

void HttpServerCore::accept()
{
    const std::size_t ioIndex = m_nextIo;
    m_nextIo = (m_nextIo + 1) % m_ioThreads.size();
    m_acceptor.async_accept(m_ioThreads[ioIndex]->io,
        [this, ioIndex](boost::system::error_code ec, tcp::socket socket) {
            if (!m_acceptor.is_open())
                return;
            if (ec) {
                m_acceptRetry.expires_after(acceptRetryDelay);
                m_acceptRetry.async_wait([this](boost::system::error_code waitError) {
                    if (!waitError)
                        accept();
                });
                return;
            }
            admit(std::move(socket), ioIndex);
            accept();
        });
}

void HttpServerCore::admit(tcp::socket socket, std::size_t ioIndex)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return;
    std::string clientAddress = peer.address().to_string();
    std::shared_ptr<HttpConnection> connection;
    std::shared_ptr<HttpConnection> evicted;
    {
        std::lock_guard lock(m_connectionsMutex);
        bool admitted = makeRoomFor(clientAddress, evicted);
        if (admitted && !evicted && m_connections.size() >= limits.maxConnections) {
            evicted = evictForNewcomer();
            admitted = evicted != nullptr;
        }
        if (!admitted) {
            socket.close(ec);
        } else {
            const std::uint64_t id = m_nextId++;
            connection = std::make_shared<HttpConnection>(
                std::move(socket), *this, id, clientAddress, isCrowded());
            m_connections.emplace(id, Registered {connection, std::move(clientAddress), ioIndex});
        }
        m_connectionCount = m_connections.size();
    }
    if (evicted)
        asio::post(evicted->executor(), [evicted] { evicted->abort(); });
    if (connection)
        asio::post(connection->executor(), [connection] { connection->start(); });
}

// One client must not hold every connection and lock out the others; at its cap, the
// connection it has left waiting longest goes, since a client that needs it reconnects. That
// one is taken off the table at once and returned for closing; false when the client is at
// its cap with no idle connection.
bool HttpServerCore::makeRoomFor(
    const std::string &clientAddress, std::shared_ptr<HttpConnection> &evicted)
{
    if (limits.maxConnectionsPerClient == 0)
        return true;
    std::size_t held = 0;
    auto oldestIdle = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->second.clientAddress != clientAddress)
            continue;
        ++held;
        if (oldestIdle == m_connections.end()) {
            const auto connection = it->second.connection.lock();
            if (connection && connection->isIdle())
                oldestIdle = it;
        }
    }
    if (held < limits.maxConnectionsPerClient)
        return true;
    if (oldestIdle == m_connections.end())
        return false;
    evicted = oldestIdle->second.connection.lock();
    m_connections.erase(oldestIdle);
    return true;
}

// With the connections' lock held. Sixteen greedy addresses must not lock a seventeenth out: at
// the cap, the address holding the most connections gives up its oldest one that waits for a
// request (idle, or with its header only half sent). Others are never cut.
std::shared_ptr<HttpConnection> HttpServerCore::evictForNewcomer()
{
    std::unordered_map<std::string_view, std::size_t> held;
    for (const auto &[id, registered] : m_connections)
        ++held[registered.clientAddress];
    std::vector<std::pair<std::size_t, std::string_view>> byCount;
    byCount.reserve(held.size());
    for (const auto &[address, count] : held)
        byCount.emplace_back(count, address);
    std::sort(byCount.begin(), byCount.end(), std::greater<>());
    for (const auto &[count, address] : byCount) {
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->second.clientAddress != address)
                continue;
            auto connection = it->second.connection.lock();
            if (connection && connection->isIdle()) {
                m_connections.erase(it);
                return connection;
            }
        }
    }
    return nullptr;
}

bool HttpServerCore::isCrowded() const
{
    return m_connectionCount * 100 >= limits.maxConnections * crowdedPercent;
}

void HttpServerCore::forget(std::uint64_t id)
{
    std::lock_guard lock(m_connectionsMutex);
    m_connections.erase(id);
    m_connectionCount = m_connections.size();
}

HttpResponse HttpServerCore::runHandler(const HttpRequest &request)
{
    try {
        HttpResponse response = m_handler(request);
        readSmallFileBody(response);
        return response;
    } catch (...) {
        return errorResponse(500);
    }
}

void HttpServerCore::handle(HttpRequest request, std::shared_ptr<HandlerAnswer> answer,
    std::function<void(HttpResponse)> done)
{
    if (!m_handlers) {
        done(runHandler(request));
        return;
    }
    std::string clientAddress = request.clientAddress;
    // The task owns the core, so the I/O threads' contexts outlive a handler that finishes
    // after the server was closed.
    startWork(clientAddress,
        [core = shared_from_this(), request = std::move(request), answer = std::move(answer),
            done = std::move(done)] {
            if (!answer->isCancelled())
                done(core->runHandler(request));
            core->finishWork(request.clientAddress);
        });
}

void HttpServerCore::startWork(const std::string &clientAddress, std::function<void()> task)
{
    if (limits.maxHandlersPerClient > 0) {
        std::lock_guard lock(m_workMutex);
        ClientWork &work = m_work[clientAddress];
        if (work.running >= limits.maxHandlersPerClient) {
            work.waiting.push_back(std::move(task));
            return;
        }
        ++work.running;
    }
    m_handlers->post(std::move(task));
}

void HttpServerCore::finishWork(const std::string &clientAddress)
{
    if (limits.maxHandlersPerClient == 0)
        return;
    std::function<void()> next;
    {
        std::lock_guard lock(m_workMutex);
        const auto it = m_work.find(clientAddress);
        if (it == m_work.end())
            return;
        ClientWork &work = it->second;
        if (!work.waiting.empty()) {
            next = std::move(work.waiting.front());
            work.waiting.pop_front();
        } else if (--work.running == 0) {
            m_work.erase(it);
        }
    }
    if (next)
        m_handlers->post(std::move(next));
}

void HttpServerCore::sendFile(std::function<void()> task)
{
    // The task owns the core, as a handler's does: a send that finishes after the server was
    // closed still posts its result into a live I/O context, and its connection goes first.
    m_fileThreads.post([core = shared_from_this(), task = std::move(task)] { task(); });
}

std::optional<HttpResponse> HttpServerCore::answerAtOnce(const HttpRequest &request)
{
    if (!m_handlers || !m_options.immediateHandler)
        return std::nullopt;
    try {
        return m_options.immediateHandler(request);
    } catch (...) {
        return std::nullopt;
    }
}

void HttpServerCore::close(std::function<void()> onClosed)
{
    std::unique_lock lock(m_mutex);
    if (m_finished) {
        lock.unlock();
        if (onClosed)
            onClosed();
        return;
    }
    if (onClosed)
        m_onClosed.push_back(std::move(onClosed));
    if (std::exchange(m_closing, true))
        return;
    lock.unlock();
    // Handlers and file sends not yet started never will; running ones finish on their own.
    if (m_handlers)
        m_handlers->stop();
    m_fileThreads.stop();
    std::unordered_map<std::string, ClientWork> dropped;
    {
        std::lock_guard workLock(m_workMutex);
        dropped.swap(m_work);
    }
    asio::post(m_acceptThread.io, [this] { shutdownNow(); });
}

void HttpServerCore::shutdownNow()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptRetry.cancel();
    for (std::size_t i = 0; i < m_ioThreads.size(); ++i)
        asio::post(m_ioThreads[i]->io, [this, i] { abortConnectionsOf(i); });
    m_acceptThread.io.stop();
}

void HttpServerCore::abortConnectionsOf(std::size_t ioIndex)
{
    std::vector<std::shared_ptr<HttpConnection>> open;
    {
        std::lock_guard lock(m_connectionsMutex);
        for (const auto &[id, registered] : m_connections) {
            if (registered.ioIndex != ioIndex)
                continue;
            if (auto connection = registered.connection.lock())
                open.push_back(std::move(connection));
        }
    }
    for (const auto &connection : open)
        connection->abort();
    m_ioThreads[ioIndex]->io.stop();
}

void HttpServerCore::joinThreads()
{
    for (const auto &thread : m_ioThreads) {
        if (thread->thread.joinable())
            thread->thread.join();
    }
    if (m_acceptThread.thread.joinable())
        m_acceptThread.thread.join();
}

HttpServer::HttpServer(Options options, Handler handler)
    : m_impl(std::make_shared<HttpServerCore>(std::move(options), std::move(handler)))
{
    m_impl->bind();
    m_impl->startThreads();
}

HttpServer::~HttpServer()
{
    m_impl->close({});
    m_impl->joinThreads();
}

std::uint16_t HttpServer::port() const
{
    return m_impl->port();
}

void HttpServer::close(std::function<void()> onClosed)
{
    m_impl->close(std::move(onClosed));
}
