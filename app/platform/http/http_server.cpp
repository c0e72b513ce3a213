#include "platform/http/http_server.h"

#include "platform/http/http_connection.h"
#include "platform/http/http_server_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A failed accept (for example no free descriptors) is retried after this pause.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// File slices up to this size are read where the handler ran and go out with the header in
// one write, which costs fewer system calls on the I/O thread than a corked sendfile.
constexpr std::uint64_t readAtOnceBytes = 16 * 1024;

// On an I/O thread only what the page cache holds is read (RWF_NOWAIT); the rest is left to
// the sendfile path.
void readSmallFileBody(HttpResponse &response, bool mayWait)
{
    const auto *file = std::get_if<HttpFileBody>(&response.body);
    if (!file || file->length > readAtOnceBytes)
        return;
    std::string data(static_cast<std::size_t>(file->length), '\0');
    std::size_t read = 0;
    while (read < data.size()) {
        iovec into {data.data() + read, data.size() - read};
        const ssize_t n = ::preadv2(file->file.descriptor(), &into, 1,
            static_cast<off_t>(file->offset + read), mayWait ? 0 : RWF_NOWAIT);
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
    response.body = std::to_string(status) + " " + httpReasonPhrase(status) + "\n";
    return response;
}

} // namespace

std::string httpReasonPhrase(int status)
{
    const auto reason = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
    return reason == "<unknown-status>" ? std::string("Unknown") : std::string(reason);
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
    , m_acceptor(m_ioThreads.front()->io)
    , m_acceptRetry(m_ioThreads.front()->io)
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
    m_runningThreads = m_ioThreads.size();
    for (const auto &thread : m_ioThreads)
        thread->thread = std::thread([this, &thread = *thread] { runIoThread(thread); });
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
        if (!makeRoomFor(clientAddress, evicted) || m_connections.size() >= limits.maxConnections) {
            socket.close(ec);
        } else {
            const std::uint64_t id = m_nextId++;
            connection
                = std::make_shared<HttpConnection>(std::move(socket), *this, id, clientAddress);
            m_connections.emplace(id, Registered {connection, std::move(clientAddress), ioIndex});
        }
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

void HttpServerCore::forget(std::uint64_t id)
{
    std::lock_guard lock(m_connectionsMutex);
    m_connections.erase(id);
}

void HttpServerCore::handle(HttpRequest request, std::function<void(HttpResponse)> done)
{
    const auto run = [](HttpServerCore &core, const HttpRequest &request) {
        try {
            HttpResponse response = core.m_handler(request);
            readSmallFileBody(response, true);
            return response;
        } catch (...) {
            return core.errorResponse(500);
        }
    };
    if (!m_handlers) {
        done(run(*this, request));
        return;
    }
    // The task owns the core, so the I/O threads' contexts outlive a handler that finishes
    // after the server was closed.
    m_handlers->post([core = shared_from_this(), request = std::move(request),
                         done = std::move(done), run] { done(run(*core, request)); });
}

std::optional<HttpResponse> HttpServerCore::answerAtOnce(const HttpRequest &request)
{
    if (!m_handlers || !m_options.immediateHandler)
        return std::nullopt;
    try {
        std::optional<HttpResponse> response = m_options.immediateHandler(request);
        if (response)
            readSmallFileBody(*response, false);
        return response;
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
    // Handlers not yet started never will; running ones finish on their own.
    if (m_handlers)
        m_handlers->stop();
    asio::post(m_ioThreads.front()->io, [this] { shutdownNow(); });
}

void HttpServerCore::shutdownNow()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptRetry.cancel();
    for (std::size_t i = 0; i < m_ioThreads.size(); ++i)
        asio::post(m_ioThreads[i]->io, [this, i] { abortConnectionsOf(i); });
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
