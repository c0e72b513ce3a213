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

class HttpServerCore;
class HttpStreamState;

// One client connection of the server, on its I/O thread: reads a request, hands it to the
// handler, writes the answer, and then reads the next one or closes. The reading side and the
// response head are in http_connection.cpp; the writing side (the sendfile pump, streamed
// bodies and the lingering close) in http_body_pump.cpp.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>
{
public:
    using Clock = std::chrono::steady_clock;
    using Executor = boost::asio::ip::tcp::socket::executor_type;

    HttpConnection(boost::asio::ip::tcp::socket socket, HttpServerCore &server, std::uint64_t id,
        std::string clientAddress);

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

    void setCork(bool on);
    void setDeadline(Clock::duration timeout);
    void clearDeadline() { m_deadline = Clock::time_point::max(); }
    void waitForDeadline();

    static constexpr std::size_t discardBufferBytes = 4096;

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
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
    std::atomic<bool> m_idle = false;
    // Of the request being answered, which the handler owns meanwhile.
    int m_version = 11;
    bool m_headOnly = false;

    std::string m_out;
    std::size_t m_outSent = 0;
    std::optional<HttpFileBody> m_file;
    bool m_corked = false;
    bool m_writing = false;
    AfterWrite m_afterWrite = AfterWrite::Nothing;
    std::uint64_t m_lingered = 0;
    std::array<char, discardBufferBytes> m_discard {};

    std::shared_ptr<HttpStreamState> m_stream;
    bool m_streamChunked = false;
};
