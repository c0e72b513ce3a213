/*
 * Runs the share program's send and receive as real processes and judges them by exit status,
 * printed lines, file digests and elapsed time. The fixture brings up the network first, then
 * coturn and two rendezvous backends, one that hands out relay credentials and one that does not.
 * Each test picks a backend and perhaps a --turn option, starts the sender, passes the join link
 * it prints to a receiver, and checks what both ends say. The sender's output gathers in one
 * string that the helpers share, and teardown stops the processes before it takes the network
 * down.
 */
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <unistd.h>

// Two peers in network namespaces of their own that reach each other only through a third, the
// relay's: coturn (Debian's) and the rendezvous run there, and send and receive must go through
// the relay or say why they cannot.

namespace {

// Long enough for a loaded machine to move the large tree through the relay.
constexpr int processTimeoutMsecs = 240'000;
// Bounds each wait for a program to come up, and in TearDown the wait for one to stop before it is
// killed.
constexpr int startTimeoutMsecs = 20'000;
// A pair with no path and no relay gives up within this.
constexpr qint64 noPathLimitMsecs = 15'000;
// Size of the whole tree that writeTree spreads over three files, not of one file.
constexpr qint64 treeBytes = 256LL * 1024 * 1024;
// The secret file for the rendezvous, coturn's command line and turnOption all take this value:
// coturn accepts a credential only if it was signed with the same secret.
const QString secret = QStringLiteral("relay-test-secret");
const QString relayUdp = QStringLiteral("turn:10.26.1.1:3478?transport=udp");
const QString relayTcp = QStringLiteral("turn:10.26.1.1:3478?transport=tcp");
// Each peer reaches the rendezvous at the relay's address on its own side.
const QString senderSide = QStringLiteral("10.26.1.1");
const QString receiverSide = QStringLiteral("10.26.2.1");
const QString stillEncrypted = QString::fromUtf8(" \u2014 files still travel encrypted end to end");

// Bytes that differ from block to block, so that a misplaced block shows.
void writeFile(const QString &path, qint64 size, char salt)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    constexpr qint64 block = 1024 * 1024;
    QByteArray bytes(block, Qt::Uninitialized);
    // Each 8-byte word holds its block's offset, then its last byte is overwritten with the word's
    // position xor salt. Positions are multiples of 8, so a salt from 1 to 7 stays readable in the
    // low three bits and files with different salts differ even at equal offsets.
    for (qint64 offset = 0; offset < size; offset += block) {
        for (qint64 i = 0; i < block; i += 8)
            std::memcpy(bytes.data() + i, &offset, sizeof offset), bytes[i + 7] = char(i) ^ salt;
        // The last block is cut to what remains: a 70000-byte file is one write of 70000 bytes out
        // of the 1 MiB buffer.
        const qint64 length = std::min(block, size - offset);
        ASSERT_EQ(file.write(bytes.constData(), length), length);
    }
}

// Maps each file's path relative to root to its SHA-256, so trees under different roots compare
// equal when names and contents match. Hidden files are not listed, and a missing or empty root
// gives an empty map.
std::map<QString, QByteArray> treeDigest(const QString &root)
{
    std::map<QString, QByteArray> digests;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        digests[QDir(root).relativeFilePath(path)] = hash.result();
    }
    return digests;
}

// --turn's text for one relay URL with TURN REST credentials that end at `expiry`.
QString turnOption(const QString &url, qint64 expiry)
{
    // The expiry, in Unix seconds, is part of the signed text, so it cannot be changed without a
    // new credential. An expiry of 1000 gives "1000:relay-test".
    const QString username = QString::number(expiry) + QStringLiteral(":relay-test");
    // The password is the Base64 of an HMAC-SHA1 over the username, keyed with the shared secret.
    // coturn computes the same value from the username it receives, so no user has to be
    // registered.
    const QByteArray credential = QMessageAuthenticationCode::hash(
        username.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha1)
                                      .toBase64();
    const QJsonArray servers {QJsonObject {
        {"urls", url}, {"username", username}, {"credential", QString::fromLatin1(credential)}}};
    return QString::fromUtf8(QJsonDocument(servers).toJson(QJsonDocument::Compact));
}

// When SetUp skips or fails, googletest leaves out the test body but still calls TearDown, so
// teardown has to cope with any part of the setup not having happened.
class CliRelay : public testing::Test
{
protected:
    // Chooses the backend by port in peerEnvironment: 9000 knows the relay, 9001 was started
    // without one.
    enum class Rendezvous { WithRelay, WithoutRelay };

    void SetUp() override
    {
        // Being root is not enough in some containers, so a throwaway namespace is tried as well.
        if (::geteuid() != 0 || QProcess::execute("unshare", {"--net", "true"}) != 0)
            GTEST_SKIP() << "network namespaces need root (CI and scripts/test run as root)";
        ASSERT_FALSE(QStandardPaths::findExecutable("turnserver").isEmpty())
            << "coturn is missing: scripts/test installs it (scripts/debian-packages.txt)";
        ASSERT_TRUE(work.isValid());
        // Must come before any startIn: namespaceOf reads the pid files kept in this folder to
        // find the namespaces.
        ASSERT_EQ(network({"up", work.path()}), 0);
        // Set only after "up" has succeeded, so TearDown never asks for "down" on a network that
        // did not come up.
        networkUp = true;
        QFile secretFile(work.filePath("secret"));
        ASSERT_TRUE(secretFile.open(QIODevice::WriteOnly));
        secretFile.write(secret.toUtf8() + '\n');
        // Closing flushes the secret to disk before the backend is given the file's name.
        secretFile.close();

        // coturn listens on both sides so that either peer can reach it, but allocates relayed
        // addresses on the sender's side only. Its pid file and database go into the temporary
        // folder, which keeps runs apart.
        relay = startIn("r", "turnserver",
            {"-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=10.26.1.1",
                "--listening-ip=10.26.2.1", "--relay-ip=10.26.1.1", "--listening-port=3478",
                "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=tavilo.test",
                "--log-file=stdout", "--simple-log", "--no-software-attribute",
                "--pidfile=" + work.filePath("turnserver.pid"),
                "--userdb=" + work.filePath("turndb")});
        rendezvousWithRelay = startIn("r", TAVILO_DEVBACKEND_PATH,
            {"--bind", "0.0.0.0", "--port", "9000", "--turn-secret", secretFile.fileName(),
                "--turn-url", relayUdp});
        rendezvousWithoutRelay
            = startIn("r", TAVILO_DEVBACKEND_PATH, {"--bind", "0.0.0.0", "--port", "9001"});
        // A first full line of output is taken as the sign that a backend is up. Channels are
        // merged in the relay's namespace, so a line on either stream counts.
        for (QProcess *backend : {rendezvousWithRelay.get(), rendezvousWithoutRelay.get()})
            ASSERT_TRUE(QTest::qWaitFor([&] { return backend->canReadLine(); }, startTimeoutMsecs))
                << backend->readAllStandardError().toStdString();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QProcess listening;
                listening.start("nsenter", {"--net=" + namespaceOf("r"), "--", "ss", "-lntu"});
                listening.waitForFinished();
                // ss lists TCP and UDP sockets together, so the address is expected at least
                // twice, once for each transport that the tests use.
                return listening.readAllStandardOutput().count("10.26.1.1:3478") >= 2;
            },
            startTimeoutMsecs))
            << "coturn did not start:\n"
            << relay->readAll().toStdString();
    }

    void TearDown() override
    {
        // Pointers are null for whatever was never started. The sender goes first, while the relay
        // and the rendezvous are still there for it to close its session.
        for (auto *process :
            {sender.get(), relay.get(), rendezvousWithRelay.get(), rendezvousWithoutRelay.get()}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(startTimeoutMsecs)) {
                    process->kill();
                    process->waitForFinished();
                }
            }
        }
        if (sender && HasFailure())
            std::cerr << "sender output:\n"
                      << (senderOutput + QString::fromUtf8(sender->readAll())).toStdString()
                      << std::endl;
        if (networkUp)
            network({"down", work.path()});
    }

    static int network(const QStringList &arguments)
    {
        return QProcess::execute(TAVILO_RELAY_NETWORK, arguments);
    }

    // Turns a recorded pid into the path nsenter takes: 4321 becomes /proc/4321/ns/net. Without a
    // readable pid file the result is empty.
    QString namespaceOf(const QString &name) const
    {
        QFile pid(work.filePath(name + ".pid"));
        if (!pid.open(QIODevice::ReadOnly))
            return {};
        return QStringLiteral("/proc/%1/ns/net").arg(QString::fromLatin1(pid.readAll().trimmed()));
    }

    std::unique_ptr<QProcess> startIn(const QString &name, const QString &program,
        const QStringList &arguments,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        // The peers' streams stay apart because the tests check standard output and standard error
        // separately.
        process->setProcessChannelMode(
            name == "r" ? QProcess::MergedChannels : QProcess::SeparateChannels);
        // nsenter replaces itself with the program, so the process's signals and exit status are
        // the program's own.
        process->start(
            "nsenter", QStringList {"--net=" + namespaceOf(name), "--", program} + arguments);
        EXPECT_TRUE(process->waitForStarted());
        process->closeWriteChannel();
        return process;
    }

    QProcessEnvironment peerEnvironment(
        const QString &rendezvousAddress, Rendezvous rendezvous) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString host = rendezvousAddress
            + (rendezvous == Rendezvous::WithRelay ? QStringLiteral(":9000")
                                                   : QStringLiteral(":9001"));
        environment.insert("FIREBASE_AUTH_EMULATOR_HOST", host);
        environment.insert("FIREBASE_DATABASE_EMULATOR_HOST", host);
        environment.insert("XDG_CACHE_HOME", work.filePath("cache"));
        // A value inherited from the shell that runs the tests must not reach the peers.
        environment.remove("TAVILO_TURN_SERVERS");
        return environment;
    }

    // Starts send in the first peer's namespace and returns its join link.
    QString startSend(Rendezvous rendezvous, const QStringList &options = {})
    {
        sender = startIn("a", TAVILO_SHARE_PROGRAM,
            QStringList {"send"} + options + QStringList {share()},
            peerEnvironment(senderSide, rendezvous));
        // An empty link tells the caller that no full line came in time.
        if (!QTest::qWaitFor([&] { return sender->canReadLine(); }, startTimeoutMsecs))
            return {};
        const QString link = QString::fromUtf8(sender->readLine()).trimmed();
        // The link line is already consumed and is not in senderOutput. Waiting for this text
        // keeps the receiver from starting before the sender says it is ready.
        EXPECT_TRUE(senderPrints("Waiting for the other device"));
        return link;
    }

    // Searches everything collected so far, not only new output, so text that arrived earlier or
    // in pieces is found, and calls need not follow the order of printing.
    bool senderPrints(const QString &text, int timeoutMsecs = processTimeoutMsecs)
    {
        return QTest::qWaitFor(
            [&] {
                senderOutput += QString::fromUtf8(sender->readAllStandardOutput());
                return senderOutput.contains(text);
            },
            timeoutMsecs);
    }

    struct Finished
    {
        // Stays -1 when the program crashed or had to be killed, which matches no status the tests
        // expect.
        int exitCode = -1;
        QString out, err;
        qint64 elapsedMsecs = 0;
    };

    // Runs receive in the second peer's namespace into the output folder.
    Finished receive(Rendezvous rendezvous, const QString &link, const QStringList &options = {})
    {
        QElapsedTimer clock;
        clock.start();
        auto process = startIn("b", TAVILO_SHARE_PROGRAM,
            QStringList {"receive"} + options + QStringList {"--output", output(), link},
            peerEnvironment(receiverSide, rendezvous));
        // The sender's output is read meanwhile: a full pipe would stop it.
        (void)QTest::qWaitFor(
            [&] {
                senderOutput += QString::fromUtf8(sender->readAllStandardOutput());
                return process->state() == QProcess::NotRunning;
            },
            processTimeoutMsecs);
        Finished finished;
        // Taken before a possible kill, and it includes the program's start.
        finished.elapsedMsecs = clock.elapsed();
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
            return finished;
        }
        finished.exitCode
            = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        finished.out = QString::fromUtf8(process->readAllStandardOutput());
        finished.err = QString::fromUtf8(process->readAllStandardError());
        return finished;
    }

    QString share() const { return work.filePath("share"); }
    QString output() const { return work.filePath("received"); }

    void writeTree()
    {
        // The sizes add up to treeBytes exactly: 251588240 + 16777216 + 70000 = 268435456. Neither
        // 251588240 nor 70000 is a multiple of the 1 MiB block, so partial last blocks are covered
        // too.
        writeFile(share() + "/large.bin", treeBytes - 16 * 1024 * 1024 - 70000, 1);
        writeFile(share() + "/nested/middle.bin", 16 * 1024 * 1024, 2);
        writeFile(share() + "/nested/deeper/small.bin", 70000, 3);
    }

    // The tree crosses byte for byte, and both ends say it went through the relay. The host,
    // which controls ICE, prefers its own address with the guest's relay: the guest reaches the
    // relay in the transport asked for, and the host sees only that the guest is relayed.
    void expectTreeThrough(Rendezvous rendezvous, const QStringList &options, const QString &route)
    {
        writeTree();
        const QString link = startSend(rendezvous, options);
        ASSERT_FALSE(link.isEmpty());
        const Finished received = receive(rendezvous, link, options);
        EXPECT_EQ(received.exitCode, 0) << received.err.toStdString();
        EXPECT_EQ(treeDigest(output()), treeDigest(share()));
        // The newline makes the route text end its line, so nothing may follow it.
        EXPECT_TRUE(received.out.contains(route + "\n")) << received.out.toStdString();
        EXPECT_TRUE(senderPrints("Direct connection established\nRelayed connection"))
            << senderOutput.toStdString();
    }

    // Both ends give up and say why.
    void expectFailureSaying(Rendezvous rendezvous, const QStringList &options, const QString &why)
    {
        QDir().mkpath(share());
        // Opening for writing is enough to create the file; it stays empty, as no transfer is
        // expected.
        QFile(share() + "/note.txt").open(QIODevice::WriteOnly);
        const QString link = startSend(rendezvous, options);
        ASSERT_FALSE(link.isEmpty());
        const Finished received = receive(rendezvous, link, options);
        EXPECT_EQ(received.exitCode, 1) << received.out.toStdString();
        EXPECT_TRUE(received.out.contains("Direct connection unavailable\n"))
            << received.out.toStdString();
        EXPECT_TRUE(received.err.contains("tavilo-share: " + why + "\n"))
            << received.err.toStdString();
        // The link stays offered to the next guest; the host is told why this one failed.
        EXPECT_TRUE(senderPrints("A guest could not connect: " + why + "\n"))
            << senderOutput.toStdString();
        // Kept in a member because a function that uses ASSERT must return void.
        lastFailureMsecs = received.elapsedMsecs;
    }

    // Declared before the processes, so it is destroyed after them and the folder outlives its
    // users.
    QTemporaryDir work;
    bool networkUp = false;
    std::unique_ptr<QProcess> relay;
    std::unique_ptr<QProcess> rendezvousWithRelay;
    std::unique_ptr<QProcess> rendezvousWithoutRelay;
    std::unique_ptr<QProcess> sender;
    QString senderOutput;
    qint64 lastFailureMsecs = 0;
};

TEST_F(CliRelay, ATreeCrossesTheRelayOverUdpWithTheRendezvousCredentials)
{
    expectTreeThrough(Rendezvous::WithRelay, {}, "Relayed connection (UDP)" + stillEncrypted);
}

TEST_F(CliRelay, ATreeCrossesTheRelayOverTcpAlone)
{
    // An hour is well beyond the longest wait, so the credentials cannot run out during the
    // transfer.
    const qint64 expiry = QDateTime::currentSecsSinceEpoch() + 3600;
    expectTreeThrough(Rendezvous::WithoutRelay, {"--turn", turnOption(relayTcp, expiry)},
        "Relayed connection (TCP)" + stillEncrypted);
}

TEST_F(CliRelay, WithARouteBetweenThePeersTheConnectionIsDirect)
{
    // The relay stays on offer through the rendezvous, so the test shows that a direct path is
    // preferred to it.
    ASSERT_EQ(network({"route", work.path(), "on"}), 0);
    QDir().mkpath(share());
    writeFile(share() + "/note.bin", 70000, 4);
    const QString link = startSend(Rendezvous::WithRelay);
    const Finished received = receive(Rendezvous::WithRelay, link);
    EXPECT_EQ(received.exitCode, 0) << received.err.toStdString();
    EXPECT_EQ(treeDigest(output()), treeDigest(share()));
    EXPECT_TRUE(received.out.contains("Direct connection established\nDirect connection\n"))
        << received.out.toStdString();
    EXPECT_TRUE(senderPrints("Direct connection established\nDirect connection\n"));
}

TEST_F(CliRelay, WithoutARelayThePairGivesUpSoonSayingSo)
{
    expectFailureSaying(Rendezvous::WithoutRelay, {},
        "No direct path between the two devices, and no relay is configured.");
    // If the helper returned early the time is still 0 and passes here, but the test has then
    // already failed.
    EXPECT_LT(lastFailureMsecs, noPathLimitMsecs);
}

TEST_F(CliRelay, ExpiredCredentialsAreRefusedByTheRelay)
{
    // The signature is valid and only the expiry, a minute ago, is wrong, so the refusal is about
    // time.
    const qint64 expired = QDateTime::currentSecsSinceEpoch() - 60;
    expectFailureSaying(Rendezvous::WithoutRelay, {"--turn", turnOption(relayUdp, expired)},
        "The relay refused the credentials.");
}

TEST_F(CliRelay, ARelayThatDoesNotAnswerIsNamed)
{
    const qint64 expiry = QDateTime::currentSecsSinceEpoch() + 3600;
    // The credentials are good, but coturn was told to listen on 3478, not on this port.
    const QString silent = QStringLiteral("turn:10.26.1.1:3999?transport=udp");
    expectFailureSaying(Rendezvous::WithoutRelay, {"--turn", turnOption(silent, expiry)},
        "The relay could not be reached.");
}

} // namespace
