#include "platform/http/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One sendfile call moves at most this much; larger calls starve other connections of the
// I/O thread, smaller ones cost more system calls per byte.
constexpr std::size_t sendfileChunkBytes = 256 * 1024;
// What one connection may send before the others get a turn on the I/O thread: a few
// milliseconds of sending. Eight parallel downloads measured about 6 % faster than with 4 MiB.
constexpr std::uint64_t turnBudgetBytes = 16 * 1024 * 1024;
// After a refused or final response, unread request bytes are drained this long (and this
// much) before closing, so that the client reads the answer instead of a reset.
constexpr auto lingerTimeout = std::chrono::seconds(2);
constexpr std::size_t lingerMaxBytes = 256 * 1024;
// Bytes read from the socket beyond a request's header (pipelined data) that are kept.
constexpr std::size_t readAheadBytes = 16 * 1024;
// A failed accept (for example no free descriptors) is retried after this pause.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);
constexpr std::size_t discardBufferBytes = 4096;

std::string httpDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    std::array<char, 64> text {};
    const std::size_t length
        = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text.data(), length);
}

std::string reasonPhrase(int status)
{
    const auto reason = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
    return reason == "<unknown-status>" ? std::string("Unknown") : std::string(reason);
}

HttpResponse plainErrorResponse(int status)
{
    HttpResponse response;
    response.status = status;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
    return response;
}

bool headerTextIsSafe(std::string_view text)
{
    return std::none_of(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Framing the server writes itself; a handler's own copies would contradict it.
bool isFramingHeader(std::string_view name)
{
    return httpHeaderNameEquals(name, "Content-Length")
        || httpHeaderNameEquals(name, "Transfer-Encoding")
        || httpHeaderNameEquals(name, "Connection") || httpHeaderNameEquals(name, "Date");
}

bool statusHasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

class Connection;
class StreamState;

} // namespace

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

    asio::io_context io {1};
    const HttpServerLimits limits;
    const Handler handler;

private:
    void accept();
    void shutdownNow();

    const Options m_options;
    tcp::acceptor m_acceptor {io};
    asio::steady_timer m_acceptRetry {io};
    std::thread m_thread;
    std::uint64_t m_nextId = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> m_connections;

    std::mutex m_mutex;
    bool m_closing = false;
    bool m_finished = false;
    std::vector<std::function<void()>> m_onClosed;
    std::uint16_t m_port = 0;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(tcp::socket socket, HttpServerCore &server, std::uint64_t id)
        : m_socket(std::move(socket))
        , m_timer(server.io)
        , m_buffer(server.limits.maxHeaderBytes + readAheadBytes)
        , m_server(server)
        , m_id(id)
    {
    }

    void start();
    // Closes the socket at once; whatever was in progress ends.
    void abort();

    // Called on the I/O thread by a stream's owner.
    void streamWrite(std::string data);
    void streamFinish();

private:
    enum class AfterWrite { Nothing, ReadBody, NextRequest, Close };

    void readRequest();
    void onHeader(boost::system::error_code ec);
    void readBody();
    void onBody(boost::system::error_code ec);
    void dispatch();
    void refuse(int status);
    void respond(HttpResponse response, bool headOnly, bool keepAlive);
    void queue(std::string bytes);
    void pump();
    void writeFinished();
    void closeGracefully();
    void linger();
    void watchForHangUp();

    // While corked, the kernel sends only full segments, so the header rides with the first
    // piece of the file; the cork is lifted after that piece.
    void setCork(bool on)
    {
        const int value = on ? 1 : 0;
        ::setsockopt(m_socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
        m_corked = on;
    }
    void setDeadline(Clock::duration timeout);
    void clearDeadline() { m_deadline = Clock::time_point::max(); }
    void waitForDeadline();

    tcp::socket m_socket;
    asio::steady_timer m_timer;
    Clock::time_point m_deadline = Clock::time_point::max();
    std::uint64_t m_timerGeneration = 0;
    bool m_timerWaiting = false;

    boost::beast::flat_buffer m_buffer;
    std::optional<beasthttp::request_parser<beasthttp::string_body>> m_parser;
    HttpRequest m_request;
    HttpServerCore &m_server;
    const std::uint64_t m_id;
    bool m_closed = false;

    std::string m_out;
    std::size_t m_outSent = 0;
    std::optional<HttpFileBody> m_file;
    bool m_corked = false;
    bool m_writing = false;
    AfterWrite m_afterWrite = AfterWrite::Nothing;
    std::uint64_t m_lingered = 0;
    std::array<char, discardBufferBytes> m_discard {};

    std::shared_ptr<StreamState> m_stream;
    bool m_streamChunked = false;
};

class StreamState : public HttpResponseStream
{
public:
    StreamState(std::weak_ptr<HttpServerCore> server, std::weak_ptr<Connection> connection)
        : m_server(std::move(server))
        , m_connection(std::move(connection))
    {
    }

    bool write(std::string data) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_open)
                return false;
        }
        return post(
            [data = std::move(data)](Connection &c) mutable { c.streamWrite(std::move(data)); });
    }

    void finish() override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_open)
                return;
            m_open = false;
        }
        post([](Connection &c) { c.streamFinish(); });
    }

    bool isOpen() const override
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

    void setOnClosed(std::function<void()> onClosed) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_notified)
            m_onClosed = std::move(onClosed);
    }

    // I/O thread: the connection is done with this stream.
    void markClosed()
    {
        std::function<void()> onClosed;
        {
            std::lock_guard lock(m_mutex);
            m_open = false;
            if (m_notified)
                return;
            m_notified = true;
            onClosed = std::move(m_onClosed);
        }
        if (onClosed)
            onClosed();
    }

private:
    template<typename Action> bool post(Action action)
    {
        const std::shared_ptr<HttpServerCore> server = m_server.lock();
        if (!server)
            return false;
        asio::post(server->io, [connection = m_connection, action = std::move(action)]() mutable {
            if (const auto c = connection.lock())
                action(*c);
        });
        return true;
    }

    const std::weak_ptr<HttpServerCore> m_server;
    const std::weak_ptr<Connection> m_connection;
    mutable std::mutex m_mutex;
    bool m_open = true;
    bool m_notified = false;
    std::function<void()> m_onClosed;
};

void Connection::start()
{
    boost::system::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    m_socket.non_blocking(true, ignored);
    readRequest();
}

void Connection::abort()
{
    if (m_closed)
        return;
    m_closed = true;
    boost::system::error_code ignored;
    m_socket.close(ignored);
    m_timer.cancel();
    m_file.reset();
    m_server.forget(m_id);
    if (const auto stream = std::exchange(m_stream, nullptr))
        stream->markClosed();
}

void Connection::setDeadline(Clock::duration timeout)
{
    m_deadline = Clock::now() + timeout;
    // A pending wait that ends sooner re-checks the deadline itself.
    if (m_timerWaiting && m_timer.expiry() <= m_deadline)
        return;
    waitForDeadline();
}

void Connection::waitForDeadline()
{
    m_timer.expires_at(m_deadline);
    const std::uint64_t generation = ++m_timerGeneration;
    m_timerWaiting = true;
    m_timer.async_wait([self = shared_from_this(), generation](boost::system::error_code) {
        if (generation != self->m_timerGeneration || self->m_closed)
            return;
        self->m_timerWaiting = false;
        if (self->m_deadline == Clock::time_point::max())
            return;
        if (Clock::now() >= self->m_deadline)
            self->abort();
        else
            self->waitForDeadline();
    });
}

void Connection::readRequest()
{
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_server.limits.maxHeaderBytes));
    // The announced length is judged after the header, so that an oversized body still gets
    // the handler's answer; the limit proper applies while the body is read.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_request = HttpRequest();
    setDeadline(m_server.limits.headerTimeout);
    beasthttp::async_read_header(m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](
            boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(boost::system::error_code ec)
{
    if (m_closed)
        return;
    if (ec) {
        // A client that hangs up between requests, or a socket closed by a timeout or by the
        // server, gets nothing; anything else was a malformed or oversized request.
        if (ec == beasthttp::error::end_of_stream || ec == asio::error::eof
            || ec == asio::error::operation_aborted || ec == asio::error::connection_reset
            || ec == beasthttp::error::partial_message)
            abort();
        else
            refuse(400);
        return;
    }
    const auto &message = m_parser->get();
    std::size_t fieldCount = 0;
    for (const auto &field : message) {
        if (++fieldCount > m_server.limits.maxHeaderFields) {
            refuse(400);
            return;
        }
        m_request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    m_request.method = std::string(message.method_string());
    m_request.target = std::string(message.target());
    m_request.version = static_cast<int>(message.version());

    // Two framings for one body are how requests get smuggled past proxies; refuse them, and
    // any transfer coding this server cannot decode.
    const auto transferEncoding = m_request.header("Transfer-Encoding");
    if (transferEncoding
        && (m_request.header("Content-Length") || !m_parser->chunked()
            || m_request.headerValues("Transfer-Encoding").size() > 1)) {
        refuse(400);
        return;
    }

    const bool hasBody = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
    if (!hasBody) {
        dispatch();
        return;
    }
    if (m_parser->content_length() && *m_parser->content_length() > m_server.limits.maxBodyBytes) {
        m_request.bodyTooLarge = true;
        dispatch();
        return;
    }
    const auto expect = m_request.header("Expect");
    if (expect && httpHeaderNameEquals(*expect, "100-continue") && m_request.version >= 11) {
        m_afterWrite = AfterWrite::ReadBody;
        queue("HTTP/1.1 100 Continue\r\n\r\n");
        return;
    }
    readBody();
}

void Connection::readBody()
{
    m_parser->body_limit(m_server.limits.maxBodyBytes);
    setDeadline(m_server.limits.bodyTimeout);
    beasthttp::async_read(m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](
            boost::system::error_code ec, std::size_t) { self->onBody(ec); });
}

void Connection::onBody(boost::system::error_code ec)
{
    if (m_closed)
        return;
    if (ec == beasthttp::error::body_limit) {
        m_request.bodyTooLarge = true;
    } else if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::eof
            || ec == beasthttp::error::partial_message || ec == asio::error::connection_reset)
            abort();
        else
            refuse(400);
        return;
    } else {
        m_request.body = std::move(m_parser->get().body());
    }
    dispatch();
}

void Connection::dispatch()
{
    clearDeadline();
    HttpResponse response;
    try {
        response = m_server.handler(m_request);
    } catch (...) {
        response = m_server.errorResponse(500);
    }
    const bool keepAlive = m_parser->keep_alive() && !m_request.bodyTooLarge;
    respond(std::move(response), m_request.method == "HEAD", keepAlive);
}

void Connection::refuse(int status)
{
    clearDeadline();
    respond(m_server.errorResponse(status), false, false);
}

void Connection::respond(HttpResponse response, bool headOnly, bool keepAlive)
{
    for (const HttpHeader &h : response.headers) {
        if (!headerTextIsSafe(h.name) || !headerTextIsSafe(h.value) || h.name.empty()) {
            // A handler fault must not let outside text split the response.
            response = m_server.errorResponse(500);
            break;
        }
    }
    keepAlive = keepAlive && !response.closeConnection;
    const bool noBody = statusHasNoBody(response.status);
    auto *streamBody = std::get_if<HttpStreamBody>(&response.body);
    if (streamBody)
        keepAlive = false;

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " "
        + reasonPhrase(response.status) + "\r\n";
    head += "Date: " + httpDate() + "\r\n";
    for (const HttpHeader &h : response.headers) {
        if (!isFramingHeader(h.name))
            head += h.name + ": " + h.value + "\r\n";
    }

    std::string text;
    if (auto *body = std::get_if<std::string>(&response.body)) {
        if (!noBody)
            head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        if (!headOnly && !noBody)
            text = std::move(*body);
    } else if (auto *file = std::get_if<HttpFileBody>(&response.body)) {
        if (!noBody)
            head += "Content-Length: " + std::to_string(file->length) + "\r\n";
        if (!headOnly && !noBody && file->length > 0) {
            m_file.emplace(std::move(*file));
            setCork(true);
        }
    } else {
        m_streamChunked = m_request.version >= 11;
        if (m_streamChunked)
            head += "Transfer-Encoding: chunked\r\n";
    }
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (m_request.version < 11)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";

    m_afterWrite = keepAlive ? AfterWrite::NextRequest : AfterWrite::Close;
    if (streamBody && !headOnly && !noBody) {
        auto stream = std::make_shared<StreamState>(m_server.weak_from_this(), weak_from_this());
        m_stream = stream;
        m_afterWrite = AfterWrite::Nothing;
        queue(std::move(head));
        watchForHangUp();
        streamBody->start(stream);
        return;
    }
    head += text;
    queue(std::move(head));
}

void Connection::queue(std::string bytes)
{
    if (m_outSent == m_out.size()) {
        m_out = std::move(bytes);
        m_outSent = 0;
    } else {
        m_out += bytes;
    }
    if (!m_writing)
        pump();
}

void Connection::pump()
{
    if (m_closed)
        return;
    m_writing = true;
    setDeadline(m_server.limits.writeStallTimeout);
    const int fd = m_socket.native_handle();
    std::uint64_t sentThisTurn = 0;
    while (sentThisTurn < turnBudgetBytes) {
        if (m_outSent < m_out.size()) {
            const int flags = MSG_NOSIGNAL;
            const ssize_t n = ::send(fd, m_out.data() + m_outSent, m_out.size() - m_outSent, flags);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                abort();
                return;
            }
            m_outSent += static_cast<std::size_t>(n);
            sentThisTurn += static_cast<std::uint64_t>(n);
            continue;
        }
        if (m_file) {
            off_t offset = static_cast<off_t>(m_file->offset);
            // The header and the first piece fill exactly one chunk, so every later chunk
            // starts on a chunk boundary of the stream: back-to-back 8 MiB ranges measured
            // about 1.4 times faster than with chunks shifted by the header's length.
            const std::size_t headerShare
                = m_corked ? std::min(m_out.size(), sendfileChunkBytes / 2) : 0;
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_file->length, sendfileChunkBytes - headerShare));
            const ssize_t n = ::sendfile(fd, m_file->file.descriptor(), &offset, count);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                abort();
                return;
            }
            if (n == 0) {
                // The file shrank after its length was announced: the response cannot be
                // completed, and closing is how the client learns that.
                abort();
                return;
            }
            m_file->offset += static_cast<std::uint64_t>(n);
            m_file->length -= static_cast<std::uint64_t>(n);
            sentThisTurn += static_cast<std::uint64_t>(n);
            if (m_corked)
                setCork(false);
            if (m_file->length == 0)
                m_file.reset();
            continue;
        }
        writeFinished();
        return;
    }
    if (sentThisTurn >= turnBudgetBytes) {
        asio::post(m_server.io, [self = shared_from_this()] { self->pump(); });
        return;
    }
    m_socket.async_wait(
        tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->m_closed)
                return;
            if (ec)
                self->abort();
            else
                self->pump();
        });
}

void Connection::writeFinished()
{
    m_writing = false;
    m_out.clear();
    m_outSent = 0;
    clearDeadline();
    switch (std::exchange(m_afterWrite, AfterWrite::Nothing)) {
    case AfterWrite::Nothing:
        break;
    case AfterWrite::ReadBody:
        readBody();
        break;
    case AfterWrite::NextRequest:
        readRequest();
        break;
    case AfterWrite::Close:
        closeGracefully();
        break;
    }
}

void Connection::streamWrite(std::string data)
{
    if (m_closed || !m_stream || data.empty())
        return;
    if (m_out.size() - m_outSent + data.size() > m_server.limits.maxStreamBacklogBytes) {
        abort();
        return;
    }
    if (m_streamChunked) {
        std::array<char, 20> size {};
        const int length = std::snprintf(size.data(), size.size(), "%zx\r\n", data.size());
        queue(std::string(size.data(), static_cast<std::size_t>(length)) + data + "\r\n");
    } else {
        queue(std::move(data));
    }
}

void Connection::streamFinish()
{
    if (m_closed || !m_stream)
        return;
    m_afterWrite = AfterWrite::Close;
    if (m_streamChunked) {
        queue("0\r\n\r\n");
    } else if (!m_writing) {
        writeFinished();
    }
}

void Connection::closeGracefully()
{
    if (const auto stream = std::exchange(m_stream, nullptr))
        stream->markClosed();
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_lingered = 0;
    setDeadline(lingerTimeout);
    linger();
}

void Connection::linger()
{
    m_socket.async_read_some(asio::buffer(m_discard),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (self->m_closed)
                return;
            self->m_lingered += n;
            if (ec || self->m_lingered > lingerMaxBytes)
                self->abort();
            else
                self->linger();
        });
}

// While a stream is open nothing else is read, so a read that ends tells the client left.
void Connection::watchForHangUp()
{
    m_socket.async_read_some(asio::buffer(m_discard),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (self->m_closed || !self->m_stream)
                return;
            if (ec)
                self->abort();
            else
                self->watchForHangUp();
        });
}

} // namespace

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
        if (m_connections.size() >= limits.maxConnections) {
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            const std::uint64_t id = m_nextId++;
            auto connection = std::make_shared<Connection>(std::move(socket), *this, id);
            m_connections.emplace(id, connection);
            connection->start();
        }
        accept();
    });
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
    for (const auto &[id, weak] : connections) {
        if (const auto connection = weak.lock())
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
