#include "dev_backend.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <map>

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
        if (!process.waitForFinished(processTimeoutMsecs)) {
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

    qint64 spooledBytes() const
    {
        qint64 bytes = 0;
        for (const QString &file : spooledFiles())
            bytes += QFileInfo(file).size();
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
