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

// Raises the process's soft limit of open files to its hard limit (the usual soft limit of
// 1,024 is far below what a server of many downloads needs) and returns the limit in force.
std::size_t raiseOpenFileLimit();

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
    // The header deadline while the server holds most of its connections, so that clients
    // that send slowly make room sooner.
    std::chrono::milliseconds busyHeaderTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
    // A response that makes no progress for this long is abandoned.
    std::chrono::milliseconds writeStallTimeout = std::chrono::seconds(60);
    // A handler (on a handler thread) that has not answered in this long is given up: the
    // client gets 503 and the connection closes; the answer, if it ever comes, is dropped.
    std::chrono::milliseconds handlerTimeout = std::chrono::seconds(30);
    // Handlers one client address may have running at once; its further requests wait for one
    // of them to end. 0 for no cap.
    std::size_t maxHandlersPerClient = 0;
    // At this many, a new connection takes the place of the oldest connection still waiting
    // for its request of the address that holds the most, or is refused when none waits.
    std::size_t maxConnections = 512;
    // Connections one client address may hold at once; 0 for no cap. A client at its cap
    // that connects again loses its oldest idle connection, or is refused when none is idle.
    std::size_t maxConnectionsPerClient = 0;
    // Queued, unsent bytes of a streamed response; a client that falls further behind is cut.
    std::size_t maxStreamBacklogBytes = 4 * 1024 * 1024;
};

// An HTTP/1.1 server on its own I/O threads, with a thread of its own that accepts. Every
// request goes to one handler, which returns the whole response at once: text, a slice of a
// file, or a stream written later from any thread. The handler runs on the connection's I/O
// thread, or, when the server has handler threads, on one of those, so that a handler that
// blocks (on the file system, say) holds up only its own request; handlers then run
// concurrently. An immediate handler may answer the cheap requests first, on the I/O thread,
// which saves them the trip to a handler thread and back. File slices are sent (sendfile) by
// the handler thread that opened the file (the head and first chunk) and then by file threads,
// never by an I/O thread, so that a file system that hangs holds up only the downloads that
// read from it.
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
        // Asked first, on the I/O thread, when the server has handler threads; it answers from
        // memory only, and never waits on the file system.
        ImmediateHandler immediateHandler;
        // Threads that send file slices; more are started, up to the maximum, while every one
        // of them waits on the file system.
        std::size_t fileThreads = 1;
        std::size_t maxFileThreads = 16;
    };

    // Binds and starts serving; throws std::system_error when the address cannot be bound.
    HttpServer(Options options, Handler handler);
    // Closes the server and waits for its I/O threads, never from inside one of its handlers.
    // A handler still running on a handler thread, and a file thread stuck in the kernel, go on
    // and their work is dropped, so such a handler must own (or share ownership of) what it
    // uses.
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
