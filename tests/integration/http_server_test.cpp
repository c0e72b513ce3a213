#include "platform/http/http_server.h"
#include "support/fanotify_hold.h"
#include "support/raw_http_client.h"

#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string patternBytes(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

// A server whose handler answers by path: /text, /file?offset,length, /big, /echo (the body),
// /throw, /badheader, /stream (handed to the test), /stuck (blocks, as a listing of a hung
// folder would, until the test lets it go), /hold (the same, counted, any number of times),
// anything else 404. It runs as a LAN share's does:
// two I/O threads, handlers on handler threads.
class HttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_filePath = m_dir.filePath(QStringLiteral("data.bin")).toStdString();
        m_fileData = patternBytes(9 * 1024 * 1024 + 123);
        std::ofstream(m_filePath, std::ios::binary) << m_fileData;
        // Sparse, so it costs no disk and reads as zeros at page-cache speed.
        m_bigPath = m_dir.filePath(QStringLiteral("big.bin")).toStdString();
        std::ofstream(m_bigPath, std::ios::binary).flush();
        std::filesystem::resize_file(m_bigPath, bigFileSize);
    }

    static constexpr std::uint64_t bigFileSize = 1ull << 30;

    void start(HttpServerLimits limits = {}, std::size_t handlerThreads = 2)
    {
        HttpServer::Options options;
        options.limits = limits;
        options.ioThreads = 2;
        options.handlerThreads = handlerThreads;
        options.maxHandlerThreads = m_maxHandlerThreads;
        options.immediateHandler = m_immediate;
        options.errorResponder = [](int status) {
            HttpResponse response;
            response.status = status;
            response.setHeader("X-Error-Page", "yes");
            response.body = "error " + std::to_string(status);
            return response;
        };
        m_server = std::make_unique<HttpServer>(
            options, [this](const HttpRequest &request) { return handle(request); });
    }

    HttpResponse handle(const HttpRequest &request)
    {
        {
            std::lock_guard lock(m_handlerThreadsMutex);
            m_handlerThreads.insert(std::this_thread::get_id());
        }
        HttpResponse response;
        const std::string_view path = request.path();
        if (path == "/text") {
            response.setHeader("Content-Type", "text/plain");
            response.body = "hello " + request.method;
        } else if (path == "/file") {
            const std::string_view query = request.query();
            const auto comma = query.find(',');
            HttpFile file = HttpFile::open(m_filePath);
            std::uint64_t offset = 0;
            std::uint64_t length = file.size();
            if (comma != std::string_view::npos) {
                offset = std::stoull(std::string(query.substr(0, comma)));
                length = std::stoull(std::string(query.substr(comma + 1)));
            }
            response.body = HttpFileBody {std::move(file), offset, length};
        } else if (path == "/big") {
            HttpFile file = HttpFile::open(m_bigPath);
            const std::uint64_t size = file.size();
            response.body = HttpFileBody {std::move(file), 0, size};
        } else if (path == "/echo") {
            response.body = request.bodyTooLarge ? std::string("too large") : request.body;
        } else if (path == "/stuck") {
            // Its own copy, since the test may be gone by the time it is let go.
            const std::shared_future<void> release = m_release;
            m_stuck.set_value();
            release.wait();
            response.body = "released";
        } else if (path == "/hold") {
            const std::shared_future<void> release = m_release;
            ++m_held;
            release.wait();
            response.body = "released";
        } else if (path == "/throw") {
            throw std::runtime_error("handler fault");
        } else if (path == "/badheader") {
            response.setHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
        } else if (path == "/stream") {
            response.setHeader("Content-Type", "text/event-stream");
            response.body = HttpStreamBody {[this](std::shared_ptr<HttpResponseStream> stream) {
                stream->setOnClosed([this] { m_streamClosed.set_value(); });
                m_stream.set_value(std::move(stream));
            }};
        } else {
            response.status = 404;
            response.body = "missing";
        }
        return response;
    }

    HttpServer::ImmediateHandler m_immediate;
    std::size_t m_maxHandlerThreads = 2;
    std::atomic<int> m_held = 0;
    std::mutex m_handlerThreadsMutex;
    std::set<std::thread::id> m_handlerThreads;
    QTemporaryDir m_dir;
    std::string m_filePath;
    std::string m_fileData;
    std::string m_bigPath;
    std::unique_ptr<HttpServer> m_server;
    std::promise<std::shared_ptr<HttpResponseStream>> m_stream;
    std::promise<void> m_streamClosed;
    std::promise<void> m_stuck;
    std::shared_future<void> m_release;
};

std::string get(
    const std::string &target, const std::string &method = "GET", const std::string &extra = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST_F(HttpServerTest, KeepAliveServesPipelinedRequestsInOrderAndHeadHasNoBody)
{
    start();
    RawHttpClient client(m_server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get("/text") + get("/text", "HEAD") + get("/nothing") + get("/text")));

    const RawHttpResponse first = client.readResponse();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "hello GET");
    EXPECT_TRUE(first.header("date"));
    const RawHttpResponse head = client.readResponse(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    const RawHttpResponse missing = client.readResponse();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");
    // Had the HEAD response carried a body, this read would see its bytes instead.
    const RawHttpResponse last = client.readResponse();
    EXPECT_EQ(last.body, "hello GET");
}

TEST_F(HttpServerTest, FileBodiesAreExactWholeAndSliced)
{
    start();
    struct Case
    {
        std::string target;
        std::size_t offset, length;
    };
    const std::size_t size = m_fileData.size();
    const Case cases[] = {
        {"/file", 0, size},
        {"/file?5,10", 5, 10},
        {"/file?1048575,8388609", 1048575, 8388609},
        {"/file?" + std::to_string(size - 1) + ",1", size - 1, 1},
        {"/file?0,0", 0, 0},
    };
    RawHttpClient client(m_server->port());
    for (const Case &c : cases) {
        ASSERT_TRUE(client.send(get(c.target)));
        const RawHttpResponse response = client.readResponse();
        EXPECT_EQ(response.header("content-length"), std::to_string(c.length)) << c.target;
        EXPECT_TRUE(response.body == m_fileData.substr(c.offset, c.length)) << c.target;
    }
    ASSERT_TRUE(client.send(get("/file", "HEAD")));
    EXPECT_EQ(client.readResponse(true).header("content-length"), std::to_string(size));
    ASSERT_TRUE(client.send(get("/text")));
    EXPECT_EQ(client.readResponse().body, "hello GET");
}

TEST_F(HttpServerTest, ManyParallelFileDownloadsAllComplete)
{
    start();
    constexpr int downloads = 6;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < downloads; ++i) {
        results.push_back(std::async(std::launch::async, [this] {
            RawHttpClient client(m_server->port());
            client.send(get("/file"));
            return client.readResponse().body == m_fileData;
        }));
    }
    for (auto &result : results)
        EXPECT_TRUE(result.get());
}

TEST_F(HttpServerTest, RefusesMalformedOversizedAndSmuggledRequestsAndCloses)
{
    HttpServerLimits limits;
    limits.maxHeaderBytes = 2048;
    limits.maxHeaderFields = 10;
    start(limits);
    std::string manyFields;
    for (int i = 0; i < 11; ++i)
        manyFields += "X-" + std::to_string(i) + ": 1\r\n";
    const std::string cases[] = {
        "NOT HTTP AT ALL\r\n\r\n",
        get("/text", "GET", "X-Big: " + std::string(3000, 'a') + "\r\n"),
        get("/text", "GET", manyFields),
        get("/echo", "POST", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
        get("/echo", "POST", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + "0\r\n\r\n",
        get("/echo", "POST", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n") + "abc",
        get("/echo", "POST", "Transfer-Encoding: gzip\r\n") + "abc",
        get("/echo", "POST", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd",
    };
    for (const std::string &request : cases) {
        RawHttpClient client(m_server->port());
        ASSERT_TRUE(client.send(request));
        const RawHttpResponse response = client.readResponse();
        EXPECT_EQ(response.status, 400) << request.substr(0, 60);
        EXPECT_EQ(response.header("x-error-page"), "yes");
        EXPECT_EQ(response.header("connection"), "close");
        EXPECT_TRUE(client.closedByPeer()) << request.substr(0, 60);
    }
}

TEST_F(HttpServerTest, RequestsMustNameOneHostAndAskInOriginForm)
{
    start();
    const std::pair<std::string, int> cases[] = {
        {"GET /text HTTP/1.1\r\n\r\n", 400},
        {"GET /text HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /text HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET text HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"GET http://127.0.0.1/text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", 400},
        // HTTP/1.0 had no Host field yet.
        {"GET /text HTTP/1.0\r\n\r\n", 200},
        {"GET /text HTTP/1.1\r\nHost: a\r\n\r\n", 200},
    };
    for (const auto &[request, status] : cases) {
        RawHttpClient client(m_server->port());
        ASSERT_TRUE(client.send(request));
        const RawHttpResponse response = client.readResponse();
        EXPECT_EQ(response.status, status) << request;
        if (status == 400)
            EXPECT_TRUE(client.closedByPeer()) << request;
        else
            EXPECT_EQ(response.body, "hello GET");
    }
}

TEST_F(HttpServerTest, BodiesAreReadUpToTheLimitAndLargerOnesAreLeftUnread)
{
    HttpServerLimits limits;
    limits.maxBodyBytes = 1000;
    start(limits);
    {
        RawHttpClient client(m_server->port());
        client.send(get("/echo", "POST", "Content-Length: 5\r\n") + "hello");
        EXPECT_EQ(client.readResponse().body, "hello");
        client.send(get("/echo", "POST", "Transfer-Encoding: chunked\r\n")
            + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        EXPECT_EQ(client.readResponse().body, "abcde");
    }
    {
        RawHttpClient client(m_server->port());
        client.send(get("/echo", "POST", "Content-Length: 1001\r\n") + std::string(1001, 'x'));
        const RawHttpResponse response = client.readResponse();
        EXPECT_EQ(response.body, "too large");
        EXPECT_EQ(response.header("connection"), "close");
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        RawHttpClient client(m_server->port());
        client.send(get("/echo", "POST", "Transfer-Encoding: chunked\r\n") + "400\r\n"
            + std::string(1024, 'y') + "\r\n0\r\n\r\n");
        EXPECT_EQ(client.readResponse().body, "too large");
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        // The client waits for "100 Continue" before it sends the body.
        RawHttpClient client(m_server->port());
        client.send(get("/echo", "POST", "Content-Length: 4\r\nExpect: 100-continue\r\n"));
        EXPECT_EQ(client.readResponse().status, 100);
        client.send("data");
        EXPECT_EQ(client.readResponse().body, "data");
    }
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed)
{
    HttpServerLimits limits;
    limits.headerTimeout = 300ms;
    start(limits);
    RawHttpClient slow(m_server->port(), 5s);
    slow.send("GET /text HTTP/1.1\r\nHost: x\r\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    RawHttpClient idle(m_server->port(), 5s);
    idle.send(get("/text"));
    EXPECT_EQ(idle.readResponse().status, 200);
    EXPECT_TRUE(idle.closedByPeer());
}

TEST_F(HttpServerTest, HandlerFaultsBecomeErrorResponsesAndTheServerGoesOn)
{
    start();
    RawHttpClient client(m_server->port());
    client.send(get("/throw"));
    RawHttpResponse response = client.readResponse();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.header("x-error-page"), "yes");
    client.send(get("/badheader"));
    response = client.readResponse();
    EXPECT_EQ(response.status, 500);
    EXPECT_FALSE(response.header("set-cookie"));
    client.send(get("/text"));
    EXPECT_EQ(client.readResponse().body, "hello GET");
}

TEST_F(HttpServerTest, StreamsCarryWritesFromOtherThreadsAndReportTheirEnd)
{
    start();
    auto streamReady = m_stream.get_future();
    auto streamClosed = m_streamClosed.get_future();
    RawHttpClient client(m_server->port());
    client.send(get("/stream"));
    ASSERT_EQ(streamReady.wait_for(10s), std::future_status::ready);
    const auto stream = streamReady.get();
    std::thread writer([stream] {
        stream->write("event: one\n\n");
        stream->write("event: two\n\n");
        stream->finish();
    });
    writer.join();
    const RawHttpResponse response = client.readResponse();
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    EXPECT_EQ(response.body, "event: one\n\nevent: two\n\n");
    EXPECT_EQ(streamClosed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stream->isOpen());
    EXPECT_FALSE(stream->write("late"));
}

// HEAD of a streamed body: the length is unknown and no body follows, so the answer names
// neither, the stream never starts, and the connection serves the next request.
TEST_F(HttpServerTest, HeadOfAStreamHasNoFramingAndKeepsTheConnection)
{
    start();
    RawHttpClient client(m_server->port());
    ASSERT_TRUE(client.send(get("/stream", "HEAD") + get("/text")));
    const RawHttpResponse head = client.readResponse(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_FALSE(head.header("transfer-encoding"));
    EXPECT_FALSE(head.header("content-length"));
    EXPECT_FALSE(head.header("connection"));
    EXPECT_EQ(client.readResponse().body, "hello GET");
}

TEST_F(HttpServerTest, StreamLearnsThatTheClientLeft)
{
    start();
    auto streamReady = m_stream.get_future();
    auto streamClosed = m_streamClosed.get_future();
    {
        RawHttpClient client(m_server->port());
        client.send(get("/stream"));
        ASSERT_EQ(streamReady.wait_for(10s), std::future_status::ready);
        const auto stream = streamReady.get();
        stream->write("first");
        EXPECT_EQ(client.readResponse(true).status, 200);
        EXPECT_EQ(client.readChunk(), "first");
    }
    EXPECT_EQ(streamClosed.wait_for(10s), std::future_status::ready);
}

TEST_F(HttpServerTest, CloseDropsDownloadsInProgressAndFreesThePort)
{
    start();
    auto streamReady = m_stream.get_future();
    auto streamClosed = m_streamClosed.get_future();
    RawHttpClient streaming(m_server->port());
    streaming.send(get("/stream"));
    ASSERT_EQ(streamReady.wait_for(10s), std::future_status::ready);

    RawHttpClient downloading(m_server->port());
    downloading.send(get("/big"));
    // Read a little so the download is surely under way, then leave the rest unread.
    downloading.readExactly(1000);

    const std::uint16_t port = m_server->port();
    std::promise<void> closed;
    std::atomic<int> callbacks = 0;
    m_server->close([&] {
        ++callbacks;
        closed.set_value();
    });
    m_server->close([&] { ++callbacks; });
    ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(streamClosed.wait_for(10s), std::future_status::ready);

    EXPECT_LT(downloading.drainCount() + 1000, bigFileSize);
    RawHttpClient late(port);
    EXPECT_FALSE(late.connected());

    bool calledAtOnce = false;
    m_server->close([&] { calledAtOnce = true; });
    EXPECT_TRUE(calledAtOnce);
    m_server.reset();
    EXPECT_EQ(callbacks, 2);
}

TEST_F(HttpServerTest, OneClientCannotTakeEveryConnection)
{
    HttpServerLimits limits;
    limits.maxConnections = 6;
    limits.maxConnectionsPerClient = 3;
    start(limits);
    const auto connect = [this](const char *from) {
        auto client = std::make_unique<RawHttpClient>(m_server->port(), 2s, from);
        EXPECT_TRUE(client->connected());
        return client;
    };
    const auto served = [](RawHttpClient &client) {
        return client.send(get("/text")) && client.readResponse().body == "hello GET";
    };

    // The greedy client cycles through more connections than the whole server holds; each
    // new one costs it its oldest idle one.
    std::vector<std::unique_ptr<RawHttpClient>> greedy;
    for (int i = 0; i < 8; ++i) {
        greedy.push_back(connect("127.0.0.2"));
        ASSERT_TRUE(served(*greedy.back())) << i;
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(greedy[std::size_t(i)]->closedByPeer()) << i;
    std::vector<std::unique_ptr<RawHttpClient>> guest;
    for (int i = 0; i < 2; ++i) {
        guest.push_back(connect("127.0.0.1"));
        EXPECT_TRUE(served(*guest.back())) << i;
    }

    // With every connection busy, the greedy client's next one is refused and none of its
    // downloads is cut.
    for (int i = 5; i < 8; ++i) {
        ASSERT_TRUE(greedy[std::size_t(i)]->send(get("/big")));
        EXPECT_EQ(greedy[std::size_t(i)]->readResponse(true).status, 200);
    }
    const auto refused = connect("127.0.0.2");
    EXPECT_TRUE(refused->closedByPeer());
    for (int i = 5; i < 8; ++i)
        EXPECT_GT(greedy[std::size_t(i)]->readExactly(1 << 20).size(), 0u) << i;
    // The server still had room: the refusal was the greedy client's own cap.
    guest.push_back(connect("127.0.0.1"));
    EXPECT_TRUE(served(*guest.back()));
    EXPECT_TRUE(served(*guest.front()));
}

// A handler stuck in the file system holds up neither the other requests (a second handler
// thread starts when the only one is stuck) nor a download in progress, and closing the server
// does not wait for it.
TEST_F(HttpServerTest, AStuckHandlerHoldsUpNoOtherRequestNorTheClose)
{
    std::promise<void> release;
    m_release = release.get_future().share();
    start({}, 1);
    auto stuck = m_stuck.get_future();
    RawHttpClient waiting(m_server->port());
    ASSERT_TRUE(waiting.send(get("/stuck")));
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);

    RawHttpClient downloading(m_server->port());
    ASSERT_TRUE(downloading.send(get("/big")));
    EXPECT_EQ(downloading.readResponse(true).header("content-length"), std::to_string(bigFileSize));
    constexpr std::size_t partBytes = 64 << 20;
    EXPECT_EQ(downloading.readExactly(partBytes).size(), partBytes);
    for (int i = 0; i < 2; ++i) {
        RawHttpClient other(m_server->port());
        ASSERT_TRUE(other.send(get("/text")));
        EXPECT_EQ(other.readResponse().body, "hello GET");
    }

    const std::uint16_t port = m_server->port();
    std::promise<void> closed;
    m_server->close([&] { closed.set_value(); });
    EXPECT_EQ(closed.get_future().wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(RawHttpClient(port).connected());
    EXPECT_TRUE(waiting.closedByPeer());
    EXPECT_LT(downloading.drainCount() + partBytes, bigFileSize);
    m_server.reset();
    // The handler finishes after its server is gone, and its answer goes nowhere.
    release.set_value();
}

// The immediate handler answers what it can on the I/O thread; what it passes on or throws on
// goes to a handler thread as if it had never been asked.
TEST_F(HttpServerTest, ImmediateAnswersComeFromTheIoThreadAndTheRestFromTheHandler)
{
    std::mutex mutex;
    std::set<std::thread::id> immediateThreads;
    m_immediate = [&](const HttpRequest &request) -> std::optional<HttpResponse> {
        {
            std::lock_guard lock(mutex);
            immediateThreads.insert(std::this_thread::get_id());
        }
        const std::string_view path = request.path();
        if (path == "/throw" || path == "/text")
            throw std::runtime_error("left to the handler");
        if (path == "/quick") {
            HttpResponse response;
            response.body = "quick " + request.method;
            return response;
        }
        if (path == "/quick-file") {
            HttpResponse response;
            response.body = HttpFileBody {HttpFile::open(m_filePath), 5, 10};
            return response;
        }
        return std::nullopt;
    };
    start();
    const struct
    {
        std::string request;
        std::string body;
    } cases[] = {
        {get("/quick"), "quick GET"},
        {get("/quick-file"), m_fileData.substr(5, 10)},
        {get("/text"), "hello GET"},
        {get("/throw"), "error 500"},
        {get("/nothing"), "missing"},
    };
    RawHttpClient client(m_server->port());
    for (const auto &c : cases) {
        ASSERT_TRUE(client.send(c.request));
        EXPECT_EQ(client.readResponse().body, c.body) << c.request;
    }
    ASSERT_TRUE(client.send(get("/quick", "HEAD") + get("/quick")));
    const RawHttpResponse head = client.readResponse(true);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(client.readResponse().body, "quick GET");
    // One connection stays on one I/O thread, and no handler ran there.
    EXPECT_EQ(immediateThreads.size(), 1u);
    std::lock_guard lock(m_handlerThreadsMutex);
    EXPECT_FALSE(m_handlerThreads.empty());
    EXPECT_FALSE(m_handlerThreads.contains(*immediateThreads.begin()));
}

TEST_F(HttpServerTest, BindingABusyPortFails)
{
    start();
    HttpServer::Options options;
    options.port = m_server->port();
    EXPECT_THROW(
        HttpServer(options, [](const HttpRequest &) { return HttpResponse(); }), std::system_error);
}

// One client's hung requests take at most its share of the handler threads, and each of them is
// given up on after the bound: 503, and the connection closes. A request that waited for a
// free slot meanwhile never runs.
TEST_F(HttpServerTest, OneClientsHandlersAreCappedAndGivenUpOnAfterTheBound)
{
    std::promise<void> release;
    m_release = release.get_future().share();
    HttpServerLimits limits;
    limits.maxHandlersPerClient = 2;
    limits.handlerTimeout = 1s;
    m_maxHandlerThreads = 4;
    start(limits, 1);
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawHttpClient>(m_server->port(), 10s, "127.0.0.2"));
        ASSERT_TRUE(held.back()->send(get("/hold")));
    }
    for (int i = 0; i < 100 && m_held < 2; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(m_held, 2);

    RawHttpClient other(m_server->port(), 10s, "127.0.0.3");
    ASSERT_TRUE(other.send(get("/text")));
    EXPECT_EQ(other.readResponse().body, "hello GET");

    for (const auto &client : held) {
        const RawHttpResponse response = client->readResponse();
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(response.header("retry-after"), "1");
        EXPECT_EQ(response.header("connection"), "close");
        EXPECT_TRUE(client->closedByPeer());
    }
    release.set_value();
    // The freed slots go to the waiting request, which its connection no longer wants.
    RawHttpClient after(m_server->port(), 10s, "127.0.0.2");
    ASSERT_TRUE(after.send(get("/text")));
    EXPECT_EQ(after.readResponse().body, "hello GET");
    EXPECT_EQ(m_held, 2);
}

// A file answer's first read that hangs past the handler bound is a download under way, not a
// handler to give up on: once the file system answers, the whole file arrives in one response,
// with no 503 spliced into it, and the connection serves the next request.
TEST_F(HttpServerTest, AFileAnswerWhoseFirstReadHangsPastTheHandlerBoundArrivesWhole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify permission holds need root; skipped as user " << ::geteuid();
    HttpServerLimits limits;
    limits.handlerTimeout = 200ms;
    start(limits);
    FanotifyHold hold(m_filePath, FAN_ACCESS_PERM);
    ASSERT_TRUE(hold.valid()) << std::strerror(errno);
    RawHttpClient client(m_server->port(), 30s);
    ASSERT_TRUE(client.send(get("/file")));
    for (int i = 0; i < 200 && hold.heldCount() < 1; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(hold.heldCount(), 1);
    // Well past the bound, so that the server would have given up by now.
    std::this_thread::sleep_for(4 * limits.handlerTimeout);
    hold.release();
    const RawHttpResponse response = client.readResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body == m_fileData) << response.body.size() << " bytes";
    ASSERT_TRUE(client.send(get("/text")));
    EXPECT_EQ(client.readResponse().body, "hello GET");
}

// Sixteen addresses holding every connection with headers they never finish do not lock out a
// seventeenth: the address holding the most gives up its oldest waiting connection.
TEST_F(HttpServerTest, AtTheConnectionCapWaitingConnectionsMakeRoomForNewGuests)
{
    HttpServerLimits limits;
    limits.maxConnections = 33;
    start(limits);
    std::vector<std::unique_ptr<RawHttpClient>> greedy;
    // The first address holds three, the others two each.
    for (int a = 0; a < 16; ++a) {
        const std::string address = "127.0.0." + std::to_string(10 + a);
        for (int i = 0; i < (a == 0 ? 3 : 2); ++i) {
            greedy.push_back(
                std::make_unique<RawHttpClient>(m_server->port(), 2s, address.c_str()));
            ASSERT_TRUE(greedy.back()->send("GET /text HTTP/1.1\r\nHost: 12"));
        }
    }
    for (int i = 0; i < 2; ++i) {
        RawHttpClient guest(m_server->port(), 10s, "127.0.0.1");
        ASSERT_TRUE(guest.send(get("/text")));
        EXPECT_EQ(guest.readResponse().body, "hello GET") << i;
    }
    EXPECT_TRUE(greedy[0]->closedByPeer());
    // A connection busy with its request is never cut to make room.
    RawHttpClient downloading(m_server->port(), 10s, "127.0.0.2");
    ASSERT_TRUE(downloading.send(get("/big")));
    EXPECT_EQ(downloading.readResponse(true).status, 200);
    for (int i = 0; i < 40; ++i) {
        RawHttpClient guest(m_server->port(), 10s, "127.0.0.1");
        ASSERT_TRUE(guest.send(get("/text")));
        EXPECT_EQ(guest.readResponse().body, "hello GET") << i;
    }
    EXPECT_EQ(downloading.readExactly(1 << 20).size(), 1u << 20);
}

// Once most connections are taken, a new one must send its request sooner.
TEST_F(HttpServerTest, ACrowdedServerGivesNewConnectionsTheShorterHeaderDeadline)
{
    HttpServerLimits limits;
    limits.maxConnections = 4;
    limits.busyHeaderTimeout = 1s;
    start(limits);
    std::vector<std::unique_ptr<RawHttpClient>> slow;
    for (int i = 0; i < 4; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        slow.push_back(std::make_unique<RawHttpClient>(m_server->port(), 5s, address.c_str()));
        ASSERT_TRUE(slow.back()->send("GET /text HTTP/1.1\r\nHost: 12"));
    }
    // Three of four taken when the last arrived: it is cut after a second, the first is not.
    EXPECT_TRUE(slow[3]->closedByPeer());
    EXPECT_FALSE(slow[0]->closedByPeer());
}

} // namespace
