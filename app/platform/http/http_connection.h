#pragma once

#include "platform/http/http_message.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class HandlerAnswer;
class HttpServerCore;
class HttpStreamState;

// One client connection of the server, on its I/O thread: reads a request, hands it to the
// handler (watching meanwhile for the client to hang up, and for the handler to take too
// long), writes the answer, and then reads the next one or closes. The reading side and the
// response head are in http_connection.cpp; the writing side (the pump, file slices sent by a
// handler or file thread, streamed bodies and the lingering close) in http_body_pump.cpp.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>
{
public:
    using Clock = std::chrono::steady_clock;
    using Executor = boost::asio::ip::tcp::socket::executor_type;

    // crowded: the server held most of its connections when this one arrived, so that its
    // first request gets the shorter header deadline.
    HttpConnection(boost::asio::ip::tcp::socket socket, HttpServerCore &server, std::uint64_t id,
        std::string clientAddress, bool crowded);

    Executor executor() { return m_socket.get_executor(); }

    void start();
    // Closes the socket at once; whatever was in progress ends.
    void abort();
    // Any thread: waiting for a request (none of it answered yet), so closing loses the client
    // nothing.
    bool isIdle() const { return m_idle; }

    // Called on the I/O thread by a stream's owner.
    void streamWrite(std::string data);
    void streamFinish();

private:
    enum class AfterWrite { Nothing, ReadBody, NextRequest, Close };
    // A response as it goes out: its head (with a small text body appended) and its body.
    struct Prepared
    {
        HttpResponse response;
        std::string head;
        bool keepAlive = false;
        // Neither an answer to HEAD nor a status without a body.
        bool sendsBody = false;
    };
    // What a handler thread sent of a file answer before handing it to the I/O thread.
    struct FirstPiece
    {
        // The handler thread had the socket; none of the rest is set otherwise.
        bool claimed = false;
        std::size_t headSent = 0;
        std::uint64_t fileSent = 0;
        int error = 0;
    };

    void readRequest();
    void onHeader(boost::system::error_code ec);
    void readBody();
    void onBody(boost::system::error_code ec);
    void dispatch();
    void watchWhileHandled(std::uint64_t answer);
    void takePipelinedBytes(std::uint64_t answer);
    void giveUpOnHandler(std::uint64_t answer);
    void endHandling();
    void refuse(int status);
    Prepared prepare(HttpResponse response, bool headOnly, bool keepAlive, int version) const;
    void answered(std::uint64_t answer, Prepared prepared, FirstPiece first);
    void respond(Prepared prepared, FirstPiece first);
    static FirstPiece sendFirstPiece(const Prepared &prepared, int socket, HandlerAnswer &answer);
    void queue(std::string bytes);
    void pump();
    void waitWritable();
    void sendFilePiece();
    void fileSent(std::uint64_t sent, int error);
    void closeSocket();
    void writeFinished();
    void closeGracefully();
    void linger();
    void watchForHangUp();

    void setDeadline(Clock::duration timeout);
    void clearDeadline() { m_deadline = Clock::time_point::max(); }
    void waitForDeadline();

    static constexpr std::size_t discardBufferBytes = 4096;

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::steady_timer m_handlerTimer;
    Clock::time_point m_deadline = Clock::time_point::max();
    std::uint64_t m_timerGeneration = 0;
    bool m_timerWaiting = false;

    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    HttpRequest m_request;
    HttpServerCore &m_server;
    const std::uint64_t m_id;
    const std::string m_clientAddress;
    bool m_closed = false;
    // Until the first request is read.
    std::optional<bool> m_crowdedOnArrival;
    // A new connection is idle too: whether or not its I/O thread has started it yet.
    std::atomic<bool> m_idle = true;
    // Of the request being answered, which the handler owns meanwhile.
    int m_version = 11;
    bool m_headOnly = false;
    bool m_keepAlive = false;
    // Counts requests handed to the handler; an answer or event of another one is stale.
    std::uint64_t m_answer = 0;
    bool m_awaitingHandler = false;
    std::shared_ptr<HandlerAnswer> m_handlerAnswer;

    std::string m_out;
    std::size_t m_outSent = 0;
    std::shared_ptr<const std::string> m_shared;
    std::size_t m_sharedSent = 0;
    std::optional<HttpFileBody> m_file;
    // A file thread is sending a piece: the socket and the file stay open until it is back.
    bool m_fileSending = false;
    // The head sent just before the file's first piece, which that piece makes up to a chunk.
    std::size_t m_fileLead = 0;
    bool m_writing = false;
    AfterWrite m_afterWrite = AfterWrite::Nothing;
    std::uint64_t m_lingered = 0;
    std::array<char, discardBufferBytes> m_discard {};

    std::shared_ptr<HttpStreamState> m_stream;
    bool m_streamChunked = false;
};
