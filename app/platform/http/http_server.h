#pragma once

#include "platform/http/http_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class HttpServerCore;

// Bounds that keep one slow or hostile client from holding the server's memory or time.
struct HttpServerLimits
{
    // Request line and header fields together.
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxHeaderFields = 100;
    // Larger bodies are not read: the handler sees bodyTooLarge and the connection closes.
    std::size_t maxBodyBytes = 64 * 1024;
    // From the moment the server waits for a request until its header is complete; this is
    // also how long an idle keep-alive connection stays open.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
    // A response that makes no progress for this long is abandoned.
    std::chrono::milliseconds writeStallTimeout = std::chrono::seconds(60);
    std::size_t maxConnections = 512;
    // Connections one client address may hold at once; 0 for no cap. A client at its cap
    // that connects again loses its oldest idle connection, or is refused when none is idle.
    std::size_t maxConnectionsPerClient = 0;
    // Queued, unsent bytes of a streamed response; a client that falls further behind is cut.
    std::size_t maxStreamBacklogBytes = 4 * 1024 * 1024;
};

// An HTTP/1.1 server on its own I/O threads. Every request goes to one handler, which returns
// the whole response at once: text, a slice of a file (sent with sendfile), or a stream
// written later from any thread. The handler runs on the connection's I/O thread, or, when
// the server has handler threads, on one of those, so that a handler that blocks (on the file
// system, say) holds up only its own request; handlers then run concurrently. An immediate
// handler may answer the cheap requests first, on the I/O thread, which saves them the trip
// to a handler thread and back.
class HttpServer
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Never blocks; none (or a throw) passes the request on to the handler.
    using ImmediateHandler = std::function<std::optional<HttpResponse>(const HttpRequest &)>;
    // Answers requests the server refuses before any handler runs (400 for malformed or
    // oversized ones) and handlers that throw (500). The connection closes afterwards for 400.
    using ErrorResponder = std::function<HttpResponse(int status)>;

    struct Options
    {
        std::string address = "127.0.0.1";
        // 0 lets the system choose a free port.
        std::uint16_t port = 0;
        HttpServerLimits limits;
        // Defaults to a plain-text page naming the status.
        ErrorResponder errorResponder;
        // Threads that move bytes; one per core serves many small requests fastest.
        std::size_t ioThreads = 1;
        // Threads that run the handler; none runs it on the I/O threads. More are started, up
        // to the maximum, while every one of them waits (on a hung file system, say).
        std::size_t handlerThreads = 0;
        std::size_t maxHandlerThreads = 0;
        // Asked first, on the I/O thread, when the server has handler threads.
        ImmediateHandler immediateHandler;
    };

    // Binds and starts serving; throws std::system_error when the address cannot be bound.
    HttpServer(Options options, Handler handler);
    // Closes the server and waits for its I/O threads, never from inside one of its handlers.
    // A handler still running on a handler thread goes on and its answer is dropped, so such a
    // handler must own (or share ownership of) what it uses.
    ~HttpServer();

    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    std::uint16_t port() const;

    // Closes the listening port and drops every connection at once (responses in progress
    // end), without waiting for handlers that run on handler threads. onClosed runs when that
    // is done: on an I/O thread, or right here when the server had already closed. Safe to
    // call any number of times, from any thread.
    void close(std::function<void()> onClosed = {});

private:
    std::shared_ptr<HttpServerCore> m_impl;
};
