// The LAN server while the file system hangs: a fanotify permission hold stands for an
// on-access scanner or a dead network mount, and needs root (CI runs as root).

#include "domain/share_session.h"
#include "services/lan/host_server.h"
#include "support/fanotify_hold.h"
#include "support/raw_http_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString loopback = QStringLiteral("127.0.0.1");
// Far longer than any answer that does not wait on the hold takes, even on a loaded machine.
constexpr auto answeredAtOnce = 10s;
// How long stop may take, on a loaded machine, when it waits for nothing; a stop that waited
// for the hold would take until the test releases it.
constexpr auto stopBound = 3s;
constexpr std::size_t bigFileBytes = 1024 * 1024;

std::string get(const std::string &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Sockets of the port in CLOSE-WAIT: the client hung up and the server has not closed.
int closeWaitCount(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port
            && state == "08")
            ++count;
    }
    return count;
}

class HostServerHangTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "fanotify permission holds need root; skipped as user " << ::geteuid();
        ASSERT_TRUE(m_tmp.isValid());
        const QDir tmp(m_tmp.path());
        ASSERT_TRUE(tmp.mkpath("share"));
        write("share/small.txt", "small file");
        write("share/held-small.txt", "held small file");
        write("share/big.bin", QByteArray(bigFileBytes, 'b'));
        write("share/held-big.bin", QByteArray(bigFileBytes, 'h'));
        m_session.emplace(ShareSession::create(
            1h, false, ShareSelection::fromOriginalFolder(tmp.filePath("share"))));
        m_handle = startHostServerNow(*m_session, std::nullopt, loopback);
        ASSERT_TRUE(m_handle);
        m_port = static_cast<std::uint16_t>(m_handle->url().port());
        m_base = "/s/" + m_session->id().toStdString();
    }

    void write(const QString &relative, const QByteArray &data)
    {
        QFile file(QDir(m_tmp.path()).filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    std::string path(const QString &relative) const
    {
        return QDir(m_tmp.path()).filePath(relative).toStdString();
    }

    std::unique_ptr<RawHttpClient> request(const std::string &target, const char *from)
    {
        auto client = std::make_unique<RawHttpClient>(m_port, answeredAtOnce, from);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->send(get(target)));
        return client;
    }

    bool waitForHeld(const FanotifyHold &hold, int count)
    {
        return QTest::qWaitFor([&] { return hold.heldCount() >= count; }, 10'000);
    }

    // While requests wait on the hold, a guest at another address gets the page, a missing
    // file, a small and a large download, sixteen times over, each well within the bound.
    void expectOthersAnsweredAtOnce()
    {
        const std::pair<std::string, std::size_t> others[] = {
            {m_base, 0},
            {m_base + "/download?path=missing.txt", 0},
            {m_base + "/download?path=small.txt", 10},
            {m_base + "/download?path=big.bin", bigFileBytes},
        };
        std::vector<std::unique_ptr<RawHttpClient>> clients;
        for (int round = 0; round < 4; ++round) {
            for (const auto &[target, length] : others)
                clients.push_back(request(target, "127.0.0.2"));
        }
        const auto started = Clock::now();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto &[target, length] = others[i % std::size(others)];
            try {
                const RawHttpResponse response = clients[i]->readResponse();
                EXPECT_EQ(response.status, target.ends_with("missing.txt") ? 404 : 200) << target;
                if (length > 0) {
                    EXPECT_EQ(response.body.size(), length) << target;
                }
            } catch (const std::exception &e) {
                ADD_FAILURE() << target << ": " << e.what();
            }
        }
        std::printf("16 other requests answered in %lld ms while the hold was on\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count()));
    }

    // Stop does not wait for the file system.
    void expectStopAtOnce()
    {
        const auto started = Clock::now();
        QCoro::waitFor(m_handle->stop());
        const auto took = Clock::now() - started;
        std::printf("stop took %lld ms with the hold on\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, stopBound);
        EXPECT_FALSE(RawHttpClient(m_port, 1s).connected());
    }

    QTemporaryDir m_tmp;
    std::optional<ShareSession> m_session;
    std::unique_ptr<HostServerHandle> m_handle;
    std::uint16_t m_port = 0;
    std::string m_base;
};

// Opens and reads held, of a small file (read where its handler runs) and of a large one (sent
// by a file thread), by the route as the share's links spell it and as another spelling of it.
TEST_F(HostServerHangTest, HeldOpensAndReadsHoldUpOnlyTheirOwnRequestsAndNeverStop)
{
    struct Case
    {
        const char *what;
        QString file;
        std::uint64_t mask;
    };
    const Case cases[] = {
        {"held open", "share/held-big.bin", FAN_OPEN_PERM},
        {"held read of a small file", "share/held-small.txt", FAN_ACCESS_PERM},
        {"held read of a large file", "share/held-big.bin", FAN_ACCESS_PERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FanotifyHold hold(path(c.file), c.mask);
        ASSERT_TRUE(hold.valid()) << std::strerror(errno);
        const std::string name = QFileInfo(c.file).fileName().toStdString();
        std::vector<std::unique_ptr<RawHttpClient>> held;
        for (const char *route : {"/download?path=", "/downloa%64?path="})
            held.push_back(request(m_base + route + name, "127.0.0.1"));
        ASSERT_TRUE(waitForHeld(hold, 2));
        expectOthersAnsweredAtOnce();
        hold.release();
        for (const auto &client : held)
            EXPECT_EQ(client->readResponse().status, 200);
    }

    FanotifyHold hold(path("share/held-big.bin"), FAN_ACCESS_PERM);
    ASSERT_TRUE(hold.valid());
    const auto held = request(m_base + "/download?path=held-big.bin", "127.0.0.1");
    ASSERT_TRUE(waitForHeld(hold, 1));
    expectStopAtOnce();
}

// A client that gives up on a request held in its handler is let go at once, and its address
// (at its cap of running handlers) is still answered from memory: held in the open, and held in
// the first read of a large file, which its handler thread sends itself.
TEST_F(HostServerHangTest, AClientThatHangsUpDuringAHeldHandlerIsLetGo)
{
    struct Case
    {
        const char *what;
        QString file;
        std::uint64_t mask;
    };
    const Case cases[] = {
        {"held open", "share/held-small.txt", FAN_OPEN_PERM},
        {"held first read", "share/held-big.bin", FAN_ACCESS_PERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FanotifyHold hold(path(c.file), c.mask);
        ASSERT_TRUE(hold.valid());
        const std::string name = QFileInfo(c.file).fileName().toStdString();
        {
            std::vector<std::unique_ptr<RawHttpClient>> leaving;
            for (int i = 0; i < 8; ++i)
                leaving.push_back(request(m_base + "/download?path=" + name, "127.0.0.3"));
            ASSERT_TRUE(waitForHeld(hold, 1));
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return closeWaitCount(m_port) == 0; }, 10'000))
            << closeWaitCount(m_port) << " connections left half closed";
        const auto again = request("/favicon.ico", "127.0.0.3");
        EXPECT_EQ(again->readResponse().status, 404);
        expectOthersAnsweredAtOnce();
    }
    expectStopAtOnce();
}

} // namespace
