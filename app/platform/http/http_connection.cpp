#include "platform/http/http_connection.h"

#include "platform/http/http_request_head.h"
#include "platform/http/http_response_stream.h"
#include "platform/http/http_server_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <ctime>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes read from the socket beyond a request's header (pipelined data) that are kept.
constexpr std::size_t readAheadBytes = 16 * 1024;
// A client whose handler was given up on may ask again this soon.
constexpr auto handlerRetryAfter = "1";
// Unsent bytes a socket queues before it reports itself full. Without a bound it queues a few
// MiB, which the client's acknowledgements then push out on the client's CPU (on loopback):
// eight parallel downloads on two CPUs measured about 1.3 times faster with it, and 128 KiB the
// same. Only what waits is bounded, not what is in flight.
constexpr int unsentBytesLowWater = 256 * 1024;

// Formatted once a second per thread: many small responses a second each need it.
const std::string &httpDate()
{
    thread_local std::time_t formattedAt = -1;
    thread_local std::string formatted;
    const std::time_t now = std::time(nullptr);
    if (now != formattedAt) {
        formatted = formatHttpDate(now);
        formattedAt = now;
    }
    return formatted;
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

} // namespace

HttpConnection::HttpConnection(tcp::socket socket, HttpServerCore &server, std::uint64_t id,
    std::string clientAddress, bool crowded)
    : m_socket(std::move(socket))
    , m_timer(m_socket.get_executor())
    , m_handlerTimer(m_socket.get_executor())
    , m_buffer(server.limits.maxHeaderBytes + readAheadBytes)
    , m_server(server)
    , m_id(id)
    , m_clientAddress(std::move(clientAddress))
    , m_crowdedOnArrival(crowded)
{
}

void HttpConnection::start()
{
    // Evicted before its I/O thread came to start it.
    if (m_closed)
        return;
    boost::system::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    m_socket.non_blocking(true, ignored);
    // Best effort: without it the socket only queues more.
    ::setsockopt(m_socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBytesLowWater,
        sizeof unsentBytesLowWater);
    readRequest();
}

void HttpConnection::abort()
{
    if (m_closed)
        return;
    m_closed = true;
    // A handler thread sending its answer's first piece has the socket, as a file thread does.
    const bool handlerSending = m_handlerAnswer && !m_handlerAnswer->cancel();
    m_handlerTimer.cancel();
    boost::system::error_code ignored;
    if (m_fileSending || handlerSending) {
        // The file thread still uses the socket's descriptor, which must not be reused until
        // it is back; shutting the socket down ends its send and tells the client at once.
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
        closeSocket();
    }
    m_timer.cancel();
    m_server.forget(m_id);
    if (const auto stream = std::exchange(m_stream, nullptr))
        stream->markClosed();
}

void HttpConnection::setDeadline(Clock::duration timeout)
{
    m_deadline = Clock::now() + timeout;
    // A pending wait that ends sooner re-checks the deadline itself.
    if (m_timerWaiting && m_timer.expiry() <= m_deadline)
        return;
    waitForDeadline();
}

void HttpConnection::waitForDeadline()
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

void HttpConnection::readRequest()
{
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_server.limits.maxHeaderBytes));
    // The announced length is judged after the header, so that an oversized body still gets
    // the handler's answer; the limit proper applies while the body is read.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_request = HttpRequest();
    m_idle = true;
    // Judged when the connection arrived for its first request, and afresh for each later one.
    const std::optional<bool> onArrival = std::exchange(m_crowdedOnArrival, std::nullopt);
    const bool crowded = onArrival ? *onArrival : m_server.isCrowded();
    setDeadline(crowded ? m_server.limits.busyHeaderTimeout : m_server.limits.headerTimeout);
    beasthttp::async_read_header(m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](
            boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(boost::system::error_code ec)
{
    m_idle = false;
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
    auto request
        = requestFromHead(m_parser->get(), m_server.limits.maxHeaderFields, m_clientAddress);
    if (!request) {
        refuse(400);
        return;
    }
    m_request = std::move(*request);
    m_version = m_request.version;
    m_headOnly = m_request.method == "HEAD";
    if (!isStrictlyFramed(m_request, m_parser->chunked())) {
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
    if (expect && httpHeaderNameEquals(*expect, "100-continue") && m_version >= 11) {
        m_afterWrite = AfterWrite::ReadBody;
        queue("HTTP/1.1 100 Continue\r\n\r\n");
        return;
    }
    readBody();
}

void HttpConnection::readBody()
{
    m_parser->body_limit(m_server.limits.maxBodyBytes);
    setDeadline(m_server.limits.bodyTimeout);
    beasthttp::async_read(m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](
            boost::system::error_code ec, std::size_t) { self->onBody(ec); });
}

void HttpConnection::onBody(boost::system::error_code ec)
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

void HttpConnection::dispatch()
{
    clearDeadline();
    m_keepAlive = m_parser->keep_alive() && !m_request.bodyTooLarge;
    if (std::optional<HttpResponse> response = m_server.answerAtOnce(m_request)) {
        respond(prepare(std::move(*response), m_headOnly, m_keepAlive, m_version), {});
        return;
    }
    const std::uint64_t answer = ++m_answer;
    m_awaitingHandler = true;
    m_handlerAnswer = std::make_shared<HandlerAnswer>();
    m_handlerTimer.expires_after(m_server.limits.handlerTimeout);
    m_handlerTimer.async_wait([self = shared_from_this(), answer](boost::system::error_code ec) {
        if (!ec)
            self->giveUpOnHandler(answer);
    });
    watchWhileHandled(answer);
    // A file answer's head and first piece go out from the handler thread, which saves the
    // client waiting for two thread hops (to the I/O thread, then to a file thread) per
    // request; the I/O thread takes over from there.
    m_server.handle(std::move(m_request), m_handlerAnswer,
        [self = shared_from_this(), answer, handlerAnswer = m_handlerAnswer,
            socket = m_socket.native_handle(), headOnly = m_headOnly, keepAlive = m_keepAlive,
            version = m_version](HttpResponse response) {
            Prepared prepared = self->prepare(std::move(response), headOnly, keepAlive, version);
            const FirstPiece first = self->m_server.hasHandlerThreads()
                ? sendFirstPiece(prepared, socket, *handlerAnswer)
                : FirstPiece {};
            asio::post(
                self->executor(), [self, answer, prepared = std::move(prepared), first]() mutable {
                    self->answered(answer, std::move(prepared), first);
                });
        });
}

void HttpConnection::answered(std::uint64_t answer, Prepared prepared, FirstPiece first)
{
    if (m_closed) {
        // The socket was only shut down while the handler thread used it.
        if (first.claimed)
            closeSocket();
        return;
    }
    if (!m_awaitingHandler || answer != m_answer)
        return;
    endHandling();
    respond(std::move(prepared), first);
}

// Nothing else reads while the handler runs: a client that hangs up must be noticed, or its
// connection stays half closed for as long as the handler takes, which may be for ever.
void HttpConnection::watchWhileHandled(std::uint64_t answer)
{
    m_socket.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), answer](boost::system::error_code ec) {
            if (self->m_closed || !self->m_awaitingHandler || answer != self->m_answer)
                return;
            if (ec) {
                self->abort();
                return;
            }
            self->takePipelinedBytes(answer);
        });
}

// The next requests of a client that pipelines are kept for later; once the read buffer is
// full the client is no longer watched, and its answer comes or the handler times out.
void HttpConnection::takePipelinedBytes(std::uint64_t answer)
{
    const int fd = m_socket.native_handle();
    const std::size_t room = m_buffer.max_size() - m_buffer.size();
    if (room == 0)
        return;
    const auto into = m_buffer.prepare(room);
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        abort();
        return;
    }
    if (n > 0)
        m_buffer.commit(static_cast<std::size_t>(n));
    watchWhileHandled(answer);
}

void HttpConnection::giveUpOnHandler(std::uint64_t answer)
{
    if (m_closed || !m_awaitingHandler || answer != m_answer)
        return;
    if (!m_handlerAnswer->cancel()) {
        // Its answer is going out: from now on it is a response that must keep moving.
        setDeadline(m_server.limits.writeStallTimeout);
        return;
    }
    endHandling();
    HttpResponse response = m_server.errorResponse(503);
    response.setHeader("Retry-After", handlerRetryAfter);
    respond(prepare(std::move(response), m_headOnly, false, m_version), {});
}

void HttpConnection::endHandling()
{
    m_awaitingHandler = false;
    m_handlerAnswer.reset();
    m_handlerTimer.cancel();
    // The watch must not read on while the answer goes out and the next request is read.
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
}

void HttpConnection::refuse(int status)
{
    clearDeadline();
    respond(prepare(m_server.errorResponse(status), false, false, m_version), {});
}

// Any thread: touches nothing of the connection but its server.
HttpConnection::Prepared HttpConnection::prepare(
    HttpResponse response, bool headOnly, bool keepAlive, int version) const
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
    const bool isStream = std::holds_alternative<HttpStreamBody>(response.body);
    // A stream ends with its connection; an answer to HEAD has no body to end.
    if (isStream && !headOnly)
        keepAlive = false;

    const std::string *text = std::get_if<std::string>(&response.body);
    // One buffer for the head and a small body, so that both go out in one write.
    std::size_t headBytes = 128;
    for (const HttpHeader &h : response.headers)
        headBytes += h.name.size() + h.value.size() + 4;
    const bool sendsText = text && !headOnly && !noBody;
    std::string head;
    head.reserve(headBytes + (sendsText ? text->size() : 0));
    const auto field = [&head](std::string_view name, std::string_view value) {
        head.append(name).append(": ").append(value).append("\r\n");
    };
    head.append("HTTP/1.1 ")
        .append(std::to_string(response.status))
        .append(" ")
        .append(httpReasonPhrase(response.status))
        .append("\r\n");
    field("Date", httpDate());
    for (const HttpHeader &h : response.headers) {
        if (!isFramingHeader(h.name))
            field(h.name, h.value);
    }

    if (text) {
        if (!noBody)
            field("Content-Length", std::to_string(text->size()));
    } else if (const auto *shared = std::get_if<HttpSharedBody>(&response.body)) {
        if (!noBody)
            field("Content-Length", std::to_string(shared->text ? shared->text->size() : 0));
    } else if (const auto *file = std::get_if<HttpFileBody>(&response.body)) {
        if (!noBody)
            field("Content-Length", std::to_string(file->length));
    } else if (version >= 11 && !headOnly) {
        field("Transfer-Encoding", "chunked");
    }
    if (!keepAlive)
        field("Connection", "close");
    else if (version < 11)
        field("Connection", "keep-alive");
    head += "\r\n";
    if (sendsText)
        head += *text;
    return {std::move(response), std::move(head), keepAlive, !headOnly && !noBody};
}

void HttpConnection::respond(Prepared prepared, FirstPiece first)
{
    HttpResponse &response = prepared.response;
    m_afterWrite = prepared.keepAlive ? AfterWrite::NextRequest : AfterWrite::Close;
    if (auto *shared = std::get_if<HttpSharedBody>(&response.body)) {
        if (prepared.sendsBody && shared->text && !shared->text->empty()) {
            m_shared = std::move(shared->text);
            m_sharedSent = 0;
        }
    } else if (auto *file = std::get_if<HttpFileBody>(&response.body)) {
        if (prepared.sendsBody && file->length > first.fileSent) {
            m_file.emplace(std::move(*file));
            m_file->offset += first.fileSent;
            m_file->length -= first.fileSent;
            m_fileLead = first.claimed ? 0 : prepared.head.size();
        }
    } else if (auto *streamBody = std::get_if<HttpStreamBody>(&response.body)) {
        m_streamChunked = m_version >= 11;
        if (prepared.sendsBody) {
            auto stream = std::make_shared<HttpStreamState>(
                m_server.weak_from_this(), weak_from_this(), executor());
            m_stream = stream;
            m_afterWrite = AfterWrite::Nothing;
            queue(std::move(prepared.head));
            watchForHangUp();
            streamBody->start(stream);
            return;
        }
    }
    if (!first.claimed) {
        queue(std::move(prepared.head));
        return;
    }
    // A failed read, a client gone, or a file that shrank, as fileSent() judges them.
    if (first.error != 0 && first.error != EAGAIN && first.error != EWOULDBLOCK) {
        abort();
        return;
    }
    m_out = std::move(prepared.head);
    m_outSent = first.headSent;
    pump();
}
