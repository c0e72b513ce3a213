#include "platform/http/http_server.h"

#include "platform/http/http_connection.h"
#include "platform/http/http_server_core.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <system_error>

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A failed accept (for example no free descriptors) is retried after this pause.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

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
    , handler(std::move(handler))
    , m_options(std::move(options))
{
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

void HttpServerCore::startThread()
{
    accept();
    m_thread = std::thread([this] {
        for (;;) {
            try {
                io.run();
                break;
            } catch (...) {
                // A fault in one handler must not end every other connection.
            }
        }
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
            callbacks.swap(m_onClosed);
        }
        for (const auto &callback : callbacks)
            callback();
    });
}

void HttpServerCore::accept()
{
    m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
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
        admit(std::move(socket));
        accept();
    });
}

void HttpServerCore::admit(tcp::socket socket)
{
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return;
    std::string clientAddress = peer.address().to_string();
    if (!makeRoomFor(clientAddress) || m_connections.size() >= limits.maxConnections) {
        socket.close(ec);
        return;
    }
    const std::uint64_t id = m_nextId++;
    auto connection = std::make_shared<HttpConnection>(std::move(socket), *this, id, clientAddress);
    m_connections.emplace(id, Registered {connection, std::move(clientAddress)});
    connection->start();
}

// One client must not hold every connection and lock out the others; at its cap, the
// connection it has left waiting longest goes, since a client that needs it reconnects.
bool HttpServerCore::makeRoomFor(const std::string &clientAddress)
{
    if (limits.maxConnectionsPerClient == 0)
        return true;
    std::size_t held = 0;
    std::shared_ptr<HttpConnection> oldestIdle;
    for (const auto &[id, registered] : m_connections) {
        if (registered.clientAddress != clientAddress)
            continue;
        ++held;
        if (!oldestIdle) {
            if (auto connection = registered.connection.lock(); connection && connection->isIdle())
                oldestIdle = std::move(connection);
        }
    }
    if (held < limits.maxConnectionsPerClient)
        return true;
    if (!oldestIdle)
        return false;
    oldestIdle->abort();
    return true;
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
    asio::post(io, [this] { shutdownNow(); });
}

void HttpServerCore::shutdownNow()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptRetry.cancel();
    const auto connections = std::exchange(m_connections, {});
    for (const auto &[id, registered] : connections) {
        if (const auto connection = registered.connection.lock())
            connection->abort();
    }
    io.stop();
}

void HttpServerCore::joinThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

HttpServer::HttpServer(Options options, Handler handler)
    : m_impl(std::make_shared<HttpServerCore>(std::move(options), std::move(handler)))
{
    m_impl->bind();
    m_impl->startThread();
}

HttpServer::~HttpServer()
{
    m_impl->close({});
    m_impl->joinThread();
}

std::uint16_t HttpServer::port() const
{
    return m_impl->port();
}

void HttpServer::close(std::function<void()> onClosed)
{
    m_impl->close(std::move(onClosed));
}
