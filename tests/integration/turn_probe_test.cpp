/*
 * Starts a real coturn relay for the test and asks probeTurnServer about it with valid, expired
 * and wrongly signed credentials, and about a port where nothing listens. server() signs its
 * credentials with the same secret that SetUp passes to the relay, so acceptance depends only on
 * the expiry time and the secret used. The fixture waits until the relay accepts connections,
 * because a probe sent earlier would find it unreachable.
 */
#include "platform/webrtc/turn_probe.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

// The relay check against Debian's coturn on loopback: it must tell credentials the relay
// takes from ones it refuses, and a relay that answers from one that does not.

namespace {

constexpr int startTimeoutMsecs = 20'000;
const QByteArray secret = "probe-test-secret";

// Port 0 lets the system pick a free port. The listener closes on return, which leaves the number
// for the relay to bind, or with nothing behind it for the unreachable cases.
quint16 freePort()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    return server.serverPort();
}

TurnServer server(const QString &transport, quint16 port, qint64 expiry, bool rightSecret = true)
{
    // The user name is the expiry in seconds followed by a label, and the password is the Base64
    // of its HMAC-SHA1 under the shared secret. The wrong secret gives a password of the same form
    // that the relay cannot match.
    const QString username = QString::number(expiry) + QStringLiteral(":probe");
    const QByteArray credential = QMessageAuthenticationCode::hash(username.toUtf8(),
        rightSecret ? secret : QByteArray("another secret"), QCryptographicHash::Sha1)
                                      .toBase64();
    return {QStringLiteral("turn:127.0.0.1:%1?transport=%2").arg(port).arg(transport), username,
        QString::fromLatin1(credential)};
}

class TurnProbe : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable("turnserver").isEmpty())
            << "coturn is missing: scripts/test installs it (scripts/debian-packages.txt)";
        port = freePort();
        // Merging the channels lets a failed start print all the relay's output with readAll().
        relay.setProcessChannelMode(QProcess::MergedChannels);
        relay.start("turnserver",
            {"-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1",
                "--relay-ip=127.0.0.1", QStringLiteral("--listening-port=%1").arg(port),
                "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=tavilo.test",
                "--log-file=stdout", "--simple-log", "--no-software-attribute",
                "--pidfile=" + work.filePath("turnserver.pid"),
                "--userdb=" + work.filePath("turndb")});
        ASSERT_TRUE(relay.waitForStarted());
        // A started process is not yet a listening one, so a TCP connection is tried, for up to
        // 100 ms each time, until one succeeds.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(100);
            },
            startTimeoutMsecs))
            << relay.readAll().toStdString();
    }

    void TearDown() override
    {
        // The relay is asked to stop first and killed only if it is still running after the
        // timeout.
        relay.terminate();
        if (!relay.waitForFinished(startTimeoutMsecs))
            relay.kill();
    }

    // Declared before relay, so the directory is removed only after the process object is gone.
    QTemporaryDir work;
    QProcess relay;
    quint16 port = 0;
};

TEST_F(TurnProbe, TellsAcceptedRefusedAndUnreachableApart)
{
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 3600;
    const qint64 earlier = QDateTime::currentSecsSinceEpoch() - 60;
    const quint16 closed = freePort();
    // Refusal is tested for two separate reasons, an expiry a minute past and a wrong secret. The
    // unreachable cases carry valid credentials, so only the silent port can decide their result.
    const struct
    {
        TurnServer server;
        TurnProbeResult result;
    } cases[] = {
        {server("udp", port, later), TurnProbeResult::Accepted},
        {server("tcp", port, later), TurnProbeResult::Accepted},
        {server("udp", port, earlier), TurnProbeResult::Refused},
        {server("tcp", port, later, false), TurnProbeResult::Refused},
        {server("udp", closed, later), TurnProbeResult::Unreachable},
        {server("tcp", closed, later), TurnProbeResult::Unreachable},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QCoro::waitFor(probeTurnServer(c.server)), c.result)
            << c.server.url.toStdString();
}

} // namespace
