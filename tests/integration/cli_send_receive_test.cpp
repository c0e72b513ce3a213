#include "dev_backend.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sys/stat.h>

namespace {

// Long enough for a loaded machine; each wait ends as soon as its condition holds.
constexpr int processTimeoutMsecs = 120'000;
constexpr qint64 largeFileBytes = 200 * 1024 * 1024;
const QString databaseNamespace = QStringLiteral("demo-tavilo-share-default-rtdb");

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Bytes that differ from block to block, so that a misplaced block shows.
void writeLargeFile(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    constexpr qint64 block = 1024 * 1024;
    QByteArray bytes(block, Qt::Uninitialized);
    for (qint64 offset = 0; offset < size; offset += block) {
        for (qint64 i = 0; i < block; i += 8)
            std::memcpy(bytes.data() + i, &offset, sizeof offset), bytes[i + 7] = char(i);
        ASSERT_EQ(file.write(bytes.constData(), std::min(block, size - offset)),
            std::min(block, size - offset));
    }
}

// Every file below root: relative path to SHA-256.
std::map<QString, QByteArray> treeDigest(const QString &root)
{
    std::map<QString, QByteArray> digests;
    QDirIterator it(
        root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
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

// The backend on loopback and the environment that points both programs at it.
class CliSendReceive : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        backend.start();
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("FIREBASE_AUTH_EMULATOR_HOST", backend.emulatorHost());
        environment.insert("FIREBASE_DATABASE_EMULATOR_HOST", backend.emulatorHost());
        // Each run's downloads are assembled in a cache folder of its own, to look into.
        environment.insert("XDG_CACHE_HOME", work.filePath("cache"));
        share = work.filePath("share");
        writeFile(share + "/top.txt", "top level\n");
        writeFile(share + "/empty.txt", {});
        writeFile(share + "/nested/deeper/notes.md", "# notes\n");
        writeFile(share + "/nested/b.txt", QByteArray(70000, 'b'));
    }

    std::unique_ptr<QProcess> start(const QStringList &arguments, const QByteArray &input = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(TAVILO_SHARE_PROGRAM, arguments);
        EXPECT_TRUE(process->waitForStarted());
        process->write(input);
        process->closeWriteChannel();
        return process;
    }

    // Starts `send` and returns its join link, the first line it prints.
    QString startSend(QStringList arguments, const QByteArray &input = {})
    {
        sender = start(QStringList {"send"} + arguments, input);
        // The line may arrive in pieces.
        if (!QTest::qWaitFor([&] { return sender->canReadLine(); }, processTimeoutMsecs))
            return {};
        return QString::fromUtf8(sender->readLine()).trimmed();
    }

    // Waits until the sender's output holds text; what it printed so far in out.
    bool senderPrints(const QString &text)
    {
        return QTest::qWaitFor(
            [&] {
                senderOutput += QString::fromUtf8(sender->readAllStandardOutput());
                return senderOutput.contains(text);
            },
            processTimeoutMsecs);
    }

    struct Finished
    {
        int exitCode = -1;
        QString out, err;
    };

    static Finished finish(QProcess &process)
    {
        Finished finished;
        if (process.state() != QProcess::NotRunning
            && !process.waitForFinished(processTimeoutMsecs)) {
            process.kill();
            process.waitForFinished();
            return finished;
        }
        finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        finished.out = QString::fromUtf8(process.readAllStandardOutput());
        finished.err = QString::fromUtf8(process.readAllStandardError());
        return finished;
    }

    Finished receive(const QStringList &arguments, const QByteArray &input = {})
    {
        auto process = start(QStringList {"receive"} + arguments, input);
        // The event loop keeps reading the sender's output meanwhile: a full pipe would stop it.
        (void)QTest::qWaitFor(
            [&] { return process->state() == QProcess::NotRunning; }, processTimeoutMsecs);
        return finish(*process);
    }

    void TearDown() override
    {
        if (!sender)
            return;
        if (sender->state() == QProcess::Running) {
            sender->terminate();
            sender->waitForFinished(processTimeoutMsecs);
        }
        // A sender that went quiet says why only on its own streams.
        if (HasFailure()) {
            std::cerr
                << "sender output:\n"
                << (senderOutput + QString::fromUtf8(sender->readAllStandardOutput())).toStdString()
                << "sender errors:\n"
                << sender->readAllStandardError().toStdString() << std::endl;
        }
    }

    // The receivers' unfinished downloads.
    QStringList spooledFiles() const
    {
        QStringList files;
        QDirIterator it(work.filePath("cache"), {"*.part"}, QDir::Files | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        return files;
    }

    // What the spool's files take on disk: a download spread over several connections fills
    // its file out of order, so its length says little.
    qint64 spooledBytes() const
    {
        qint64 bytes = 0;
        for (const QString &file : spooledFiles()) {
            struct stat status
            {
            };
            if (::stat(QFile::encodeName(file).constData(), &status) == 0)
                bytes += qint64(status.st_blocks) * 512;
        }
        return bytes;
    }

    // What a guest run after a kill takes over: the bytes each kept file's note names, or the
    // file's length when it has none.
    qint64 keptBytes() const
    {
        qint64 bytes = 0;
        for (const QString &file : spooledFiles()) {
            QFile note(file + ".held");
            if (!note.open(QIODevice::ReadOnly)) {
                bytes += QFileInfo(file).size();
                continue;
            }
            for (const QByteArray &span : note.readAll().split(',')) {
                const QList<QByteArray> bounds = span.split('-');
                if (bounds.size() == 2)
                    bytes += bounds[1].toLongLong() - bounds[0].toLongLong();
            }
        }
        return bytes;
    }

    QTemporaryDir work;
    DevBackend backend;
    QProcessEnvironment environment;
    QString share;
    std::unique_ptr<QProcess> sender;
    QString senderOutput;
};

TEST_F(CliSendReceive, MovesAFolderByteExactAndStopsOnASignal)
{
    writeLargeFile(share + "/nested/large.bin", largeFileBytes);
    const QString link = startSend({"--lifetime", "15m", share});
    ASSERT_TRUE(link.contains(QRegularExpression("/join#[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}$")))
        << link.toStdString();
    ASSERT_TRUE(senderPrints("Waiting for the other device"));

    const QString output = work.filePath("received");
    const Finished received = receive({"--output", output, link});
    EXPECT_EQ(received.exitCode, 0) << received.err.toStdString();
    EXPECT_EQ(treeDigest(output), treeDigest(share));
    EXPECT_TRUE(received.out.contains("Direct connection established"));
    for (const char *path : {"top.txt", "empty.txt", "nested/deeper/notes.md", "nested/large.bin"})
        EXPECT_TRUE(received.out.contains(path)) << path;

    EXPECT_TRUE(senderPrints("Direct connection established"));
    EXPECT_TRUE(senderPrints("Sending nested/large.bin (200.0 MB)"));
    // The guest leaving does not end the share; a stop signal does, and deletes the record.
    EXPECT_EQ(sender->state(), QProcess::Running);
    EXPECT_NE(backend.read(databaseNamespace, "/sessions"), QJsonValue::Null);
    ::kill(pid_t(sender->processId()), SIGTERM);
    const Finished sent = finish(*sender);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.endsWith("Session closed\n")) << sent.out.toStdString();
    EXPECT_EQ(backend.read(databaseNamespace, "/sessions"), QJsonValue::Null);
}

TEST_F(CliSendReceive, APasswordShareOpensOnlyWithItsPassword)
{
    const QString link = startSend({"--password-stdin", share}, "open sesame\n");
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    const struct
    {
        QStringList options;
        QByteArray input;
        int exitCode;
        const char *error;
    } attempts[] = {
        {{}, {}, 1, "This Internet share requires a password."},
        {{"--password-stdin"}, "open barley\n", 1, "Incorrect session password."},
        {{"--password-stdin"}, "\n", 2, "No password was given on standard input."},
        {{"--password-stdin"}, "  open sesame  \n", 0, nullptr},
    };
    const QString output = work.filePath("received");
    for (const auto &attempt : attempts) {
        const Finished run
            = receive(attempt.options + QStringList {"--output", output, link}, attempt.input);
        EXPECT_EQ(run.exitCode, attempt.exitCode) << run.err.toStdString();
        if (attempt.error) {
            EXPECT_TRUE(run.err.contains(QStringLiteral("tavilo-share: ") + attempt.error))
                << run.err.toStdString();
        }
    }
    EXPECT_EQ(treeDigest(output), treeDigest(share));
}

// A name such as "invoice<U+202E>fdp.exe" shows as "invoice.exe...": both sides print it escaped,
// and the file keeps its real name.
TEST_F(CliSendReceive, NamesThatDisguiseThemselvesArePrintedEscaped)
{
    const QString disguised = QStringLiteral("invoice\u202Efdp.exe");
    writeFile(share + "/" + disguised, "not a pdf\n");
    const QString link = startSend({share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));

    const QString output = work.filePath("received");
    const Finished received = receive({"--output", output, link, disguised});
    EXPECT_EQ(received.exitCode, 0) << received.err.toStdString();
    EXPECT_EQ(treeDigest(output).count(disguised), 1u);
    EXPECT_TRUE(received.out.contains("invoice\\u202efdp.exe  10 B in "))
        << received.out.toStdString();
    EXPECT_TRUE(senderPrints("Sending invoice\\u202efdp.exe (10 B)"));
    for (const QString &printed : {received.out, received.err, senderOutput})
        EXPECT_FALSE(printed.contains(QChar(0x202E))) << printed.toStdString();
}

TEST_F(CliSendReceive, RefusalsGoToStandardErrorWithTheirStatus)
{
    const QString link = startSend({"--lifetime", "15m", share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    const QString gone = link.left(link.indexOf('#') + 1) + "AAAAAAAAAAAAAAAAAAAAAA"
        + link.mid(link.indexOf('.', link.indexOf('#')));
    const struct
    {
        QStringList arguments;
        int exitCode;
        QString error;
    } cases[] = {
        {{"receive", gone}, 1, "This Internet share was not found or has expired."},
        {{"receive", "https://join.example/join#nope"}, 2, "This is not an Internet join link"},
        {{"receive"}, 2, "Give the join link"},
        {{"receive", "--password", "x", link}, 2, "--password-stdin"},
        {{"send", work.filePath("missing")}, 1,
            "FileSystemException: The selected folder is no longer available., path = '"
                + work.filePath("missing") + "'"},
        {{"send", "--lifetime", "2h", share}, 2, "--lifetime takes one of"},
        {{"send"}, 2, "Name a folder"},
    };
    for (const auto &c : cases) {
        auto process = start(c.arguments);
        const Finished run = finish(*process);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.error)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
}

// Ctrl-C on either side mid-transfer: the receiver keeps no part of the file it was fetching.
TEST_F(CliSendReceive, AStopOnEitherSideLeavesNoPartialFile)
{
    writeLargeFile(share + "/nested/large.bin", largeFileBytes);
    for (const bool senderStops : {false, true}) {
        const QString link = startSend({share});
        ASSERT_TRUE(senderPrints("Waiting for the other device"));
        const QString output = work.filePath(senderStops ? "stopped-by-sender" : "stopped");
        auto receiver = start({"receive", "--output", output, link, "nested/large.bin"});
        ASSERT_TRUE(senderPrints("Sending nested/large.bin"));
        // Some of the file has arrived in the receiver's spool.
        ASSERT_TRUE(QTest::qWaitFor([&] { return spooledBytes() > 0; }, processTimeoutMsecs));
        ::kill(pid_t((senderStops ? sender : receiver)->processId()), SIGINT);
        const Finished received = finish(*receiver);
        const Finished sent = senderStops ? finish(*sender) : Finished {};
        if (senderStops) {
            EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
            EXPECT_EQ(received.exitCode, 1) << received.err.toStdString();
            EXPECT_TRUE(
                received.err.contains("nested/large.bin was not received: The session was closed."))
                << received.err.toStdString();
        } else {
            EXPECT_EQ(received.exitCode, 130) << received.err.toStdString();
        }
        EXPECT_TRUE(treeDigest(output).empty());
        EXPECT_EQ(spooledFiles(), QStringList());
        if (!senderStops) {
            ::kill(pid_t(sender->processId()), SIGINT);
            EXPECT_EQ(finish(*sender).exitCode, 0);
        }
        EXPECT_EQ(backend.read(databaseNamespace, "/sessions"), QJsonValue::Null);
        senderOutput.clear();
    }
}

} // namespace

// A share large enough that its list travels in many pages, one file of which was deleted
// after the share started: every other file arrives, the deleted one is reported on both sides.
TEST_F(CliSendReceive, ALargeListArrivesWholeAndAFileGoneSinceIsReported)
{
    constexpr int extraFiles = 1500;
    for (int i = 0; i < extraFiles; ++i)
        writeFile(share + QStringLiteral("/many/entry-%1.txt").arg(i, 4, 10, QLatin1Char('0')),
            QByteArray::number(i));
    const QString link = startSend({share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    ASSERT_TRUE(QFile::remove(share + "/top.txt"));

    const QString output = work.filePath("received");
    // The folder "many" is asked for by name, so the list must have arrived whole to match it.
    const Finished received = receive({"--output", output, link, "nested/", "top.txt", "many/"});
    EXPECT_EQ(received.exitCode, 1) << received.err.toStdString();
    EXPECT_TRUE(received.err.contains(
        "top.txt was not received: This file is no longer available on the host."))
        << received.err.toStdString();
    EXPECT_FALSE(QFile::exists(output + "/top.txt"));
    EXPECT_EQ(treeDigest(output + "/nested"), treeDigest(share + "/nested"));
    EXPECT_EQ(QDir(output + "/many").entryList(QDir::Files).size(), extraFiles);
    EXPECT_TRUE(senderPrints("Could not send top.txt: "));
}

namespace {

// A second machine: a network namespace joined to this one by a veth pair, whose link can be
// cut and restored. Needs root, as the suite runs in CI.
class GuestMachine
{
public:
    GuestMachine()
    {
        const qint64 pid = QCoreApplication::applicationPid();
        m_name = QStringLiteral("tvl%1").arg(pid);
        // A /30 of its own per test process, so that tests may run side by side.
        const QString subnet
            = QStringLiteral("10.%1.%2.").arg(100 + (pid >> 8) % 100).arg(pid & 0xff);
        hostAddress = subnet + "1";
        guestAddress = subnet + "2";
        m_ready = run({"netns", "add", m_name})
            && run({"link", "add", m_name + "h", "type", "veth", "peer", "name", m_name + "g"})
            && run({"link", "set", m_name + "g", "netns", m_name})
            && run({"addr", "add", hostAddress + "/30", "dev", m_name + "h"})
            && run({"link", "set", m_name + "h", "up"})
            && run({"-n", m_name, "addr", "add", guestAddress + "/30", "dev", m_name + "g"})
            && run({"-n", m_name, "link", "set", m_name + "g", "up"})
            && run({"-n", m_name, "link", "set", "lo", "up"});
    }
    ~GuestMachine()
    {
        run({"link", "del", m_name + "h"});
        run({"netns", "del", m_name});
    }

    bool ready() const { return m_ready; }
    // The program and arguments that run a command on the guest machine.
    QStringList command(const QStringList &arguments) const
    {
        return QStringList {"netns", "exec", m_name} + arguments;
    }
    bool setLink(bool up) const
    {
        return run({"-n", m_name, "link", "set", m_name + "g", up ? "up" : "down"});
    }

    QString hostAddress;
    QString guestAddress;

private:
    static bool run(const QStringList &arguments)
    {
        return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
    }

    QString m_name;
    bool m_ready = false;
};

// Large enough that the cut finds the file part-way over several lanes, small enough that a
// loaded machine moves it well within the test's time (a gibibyte took 130 s alone here).
constexpr qint64 resumedFileBytes = 512LL * 1024 * 1024;

// The sender on this machine, the receiver on the guest machine, the rendezvous on the link
// between them.
class CliOverTwoMachines : public CliSendReceive
{
protected:
    void SetUp() override
    {
        CliSendReceive::SetUp();
        ASSERT_TRUE(machine.ready()) << "could not create the guest machine's network";
        DevBackendOptions options;
        options.bindAddress = machine.hostAddress;
        farBackend = std::make_unique<DevBackend>(options);
        farBackend->start();
        environment.insert("FIREBASE_AUTH_EMULATOR_HOST", farBackend->emulatorHost());
        environment.insert("FIREBASE_DATABASE_EMULATOR_HOST", farBackend->emulatorHost());
    }

    std::unique_ptr<QProcess> startOnGuest(const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(
            QStringLiteral("ip"), machine.command(QStringList {TAVILO_SHARE_PROGRAM} + arguments));
        EXPECT_TRUE(process->waitForStarted());
        process->closeWriteChannel();
        return process;
    }

    // The number in the sender's line for a guest that left: every byte sent to it.
    std::optional<qint64> bytesSentToLeavingGuest()
    {
        std::optional<qint64> sent;
        if (!QTest::qWaitFor(
                [&] {
                    senderOutput += QString::fromUtf8(sender->readAllStandardOutput());
                    const auto match
                        = QRegularExpression("left after 1 file \\((\\d+) bytes sent\\)")
                              .match(senderOutput);
                    if (match.hasMatch())
                        sent = match.captured(1).toLongLong();
                    return sent.has_value();
                },
                processTimeoutMsecs))
            return std::nullopt;
        return sent;
    }

    GuestMachine machine;
    std::unique_ptr<DevBackend> farBackend;
};

// The link to the guest goes down for 10 s at about 40 %: both sides notice, the guest joins
// again by itself when the link is back and the file completes byte-exact, continuing from what
// it held.
TEST_F(CliOverTwoMachines, ACutLinkIsRejoinedAndTheDownloadContinues)
{
    writeLargeFile(share + "/nested/large.bin", resumedFileBytes);
    const QString link = startSend({share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    const QString output = work.filePath("received");
    auto receiver = startOnGuest({"receive", "--output", output, link, "nested/large.bin"});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return spooledBytes() > resumedFileBytes * 4 / 10; }, processTimeoutMsecs));

    ASSERT_TRUE(machine.setLink(false));
    QTest::qWait(10'000);
    const qint64 heldAtCut = spooledBytes();
    ASSERT_TRUE(machine.setLink(true));
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return spooledBytes() > heldAtCut; }, processTimeoutMsecs));
    const qint64 flowingAfter = back.elapsed();

    const Finished received = finish(*receiver);
    EXPECT_EQ(received.exitCode, 0) << received.err.toStdString() << received.out.toStdString();
    EXPECT_EQ(
        treeDigest(output + "/nested")["large.bin"], treeDigest(share + "/nested")["large.bin"])
        << received.out.toStdString();
    const auto sent = bytesSentToLeavingGuest();
    ASSERT_TRUE(sent);
    const qint64 twice = *sent - resumedFileBytes;
    std::printf("link back to bytes flowing: %lld ms; sent twice: %lld bytes (%.3f %%)\n",
        flowingAfter, twice, 100.0 * double(twice) / double(resumedFileBytes));
    EXPECT_GE(twice, 0);
    // What was in flight when the link went is resent, never the file again.
    EXPECT_LT(twice, resumedFileBytes / 10);
    // The guest that came back is the same guest, not a new one.
    EXPECT_FALSE(senderOutput.contains("Guest 2")) << senderOutput.toStdString();
    EXPECT_EQ(sender->state(), QProcess::Running);
}

// Large enough that the kill finds the file part-way on a fast machine, small enough to move in
// time twice on a loaded one.
constexpr qint64 restartedFileBytes = 384LL * 1024 * 1024;

// The guest is killed at about 40 % of a large file and run again: it skips the files placed
// by earlier runs, and the large one continues from the bytes the killed run left on disk.
TEST_F(CliOverTwoMachines, AKilledGuestRunAgainContinuesWhereItStopped)
{
    writeLargeFile(share + "/nested/large.bin", restartedFileBytes);
    const QString link = startSend({share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    const QString output = work.filePath("received");
    const Finished earlier
        = finish(*startOnGuest({"receive", "--output", output, link, "nested/b.txt"}));
    ASSERT_EQ(earlier.exitCode, 0) << earlier.err.toStdString();

    const QStringList arguments {"receive", "--output", output, link, "nested/"};
    auto killed = startOnGuest(arguments);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return spooledBytes() > restartedFileBytes * 4 / 10; }, processTimeoutMsecs));
    ::kill(pid_t(killed->processId()), SIGKILL);
    finish(*killed);
    const qint64 keptBytes = this->keptBytes();
    // What the killed run had not placed yet, and what the runs after the first had to fetch,
    // besides the large file.
    qint64 stillMissing = 0;
    qint64 othersNeeded = 0;
    for (QDirIterator it(share + "/nested", QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QString relative = QDir(share).relativeFilePath(path);
        if (relative == "nested/large.bin" || relative == "nested/b.txt")
            continue;
        othersNeeded += QFileInfo(path).size();
        if (!QFile::exists(output + "/" + relative))
            stillMissing += QFileInfo(path).size();
    }

    const Finished again = finish(*startOnGuest(arguments));
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString() << again.out.toStdString();
    // Byte-exact, and no second copy of what earlier runs had placed.
    EXPECT_EQ(treeDigest(output + "/nested"), treeDigest(share + "/nested"));
    EXPECT_TRUE(again.out.contains("nested/b.txt  68.4 KB, received before"))
        << again.out.toStdString();
    EXPECT_TRUE(again.out.contains(QRegularExpression("nested/large.bin  .*, continued from ")))
        << again.out.toStdString();
    EXPECT_EQ(spooledFiles(), QStringList());

    std::map<int, qint64> sentTo;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            senderOutput += QString::fromUtf8(sender->readAllStandardOutput());
            auto lines = QRegularExpression(
                "Guest (\\d+) .*left after \\d+ files? \\((\\d+) bytes sent\\)")
                             .globalMatch(senderOutput);
            while (lines.hasNext()) {
                const auto line = lines.next();
                sentTo[line.captured(1).toInt()] = line.captured(2).toLongLong();
            }
            return sentTo.size() == 3;
        },
        processTimeoutMsecs))
        << senderOutput.toStdString();
    // The run after the kill asked for the large file from exactly what was left on disk.
    EXPECT_EQ(sentTo[3], restartedFileBytes - keptBytes + stillMissing);
    const qint64 twice = sentTo[2] + sentTo[3] - (restartedFileBytes + othersNeeded);
    std::printf("killed with %lld bytes kept; sent twice: %lld bytes (%.3f %%)\n", keptBytes, twice,
        100.0 * double(twice) / double(restartedFileBytes));
    EXPECT_GE(twice, 0);
    // What a kill loses is what was in flight: on each of up to six lanes the host's buffer (8
    // MiB), the spool's queue and the bytes since the last note. Never the file again.
    EXPECT_LT(twice, restartedFileBytes / 3);
}

// A guest killed in the middle is counted gone within seconds, and the link still serves the
// next guest.
TEST_F(CliOverTwoMachines, AKilledGuestIsGoneAndTheNextGuestDownloads)
{
    writeLargeFile(share + "/nested/large.bin", largeFileBytes);
    const QString link = startSend({share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    auto receiver
        = startOnGuest({"receive", "--output", work.filePath("killed"), link, "nested/large.bin"});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return spooledBytes() > largeFileBytes / 5; }, processTimeoutMsecs));
    // The guest program runs under ip netns exec, which it replaced.
    ::kill(pid_t(receiver->processId()), SIGKILL);
    QElapsedTimer gone;
    gone.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            senderOutput += QString::fromUtf8(sender->readAllStandardOutput());
            return senderOutput.contains(QRegularExpression("Guest 1 .*left after"));
        },
        processTimeoutMsecs));
    std::printf("killed guest counted gone after %lld ms\n", gone.elapsed());
    // Four seconds of silence; the rest is slack for a loaded machine.
    EXPECT_LT(gone.elapsed(), 15'000);
    finish(*receiver);

    const QString output = work.filePath("next");
    auto next = startOnGuest({"receive", "--output", output, link, "nested/"});
    const Finished received = finish(*next);
    EXPECT_EQ(received.exitCode, 0) << received.err.toStdString();
    EXPECT_EQ(treeDigest(output + "/nested"), treeDigest(share + "/nested"));
    EXPECT_TRUE(senderPrints("Guest 2"));
}

// Three guests on one link at the same time, each byte-exact.
TEST_F(CliSendReceive, ThreeGuestsAtOnceEachReceiveTheShare)
{
    writeLargeFile(share + "/nested/large.bin", 64 * 1024 * 1024);
    const QString link = startSend({share});
    ASSERT_TRUE(senderPrints("Waiting for the other device"));
    std::vector<std::unique_ptr<QProcess>> receivers;
    for (int guest = 0; guest < 3; ++guest)
        receivers.push_back(start(
            {"receive", "--output", work.filePath(QStringLiteral("guest%1").arg(guest)), link}));
    for (int guest = 0; guest < 3; ++guest) {
        const Finished received = finish(*receivers[std::size_t(guest)]);
        EXPECT_EQ(received.exitCode, 0) << guest << ": " << received.err.toStdString();
        EXPECT_EQ(
            treeDigest(work.filePath(QStringLiteral("guest%1").arg(guest))), treeDigest(share))
            << guest;
    }
    EXPECT_TRUE(senderPrints("Guest 3"));
}

} // namespace
