/*
 * Checks that a path gets a relative name only when it lies strictly below the shared root, and
 * that a shared file is read without stopping the thread that asked for it. In the reading test
 * the main thread runs the event loop and a ticking timer, a second thread holds the data back
 * until enough ticks have passed, and a coroutine gathers the chunks. The tick counts are atomic
 * because both threads use them.
 */
#include "fakes/task_waiter.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_share_source.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct ContainmentCase
{
    const char *path;
    // No value means the path must be refused, which differs from an empty relative path.
    std::optional<QString> relative;
};

TEST(ShareSourceContainment, KeepsOnlyPathsBelowTheRootWithTheirExactCase)
{
    const QString root = QStringLiteral("/home/ann/Share");
    // "/home/ann/Shared/a.txt" begins with the root's text but is in a sibling folder, so a plain
    // prefix comparison would wrongly accept it. The root itself, with or without a slash, names
    // no file.
    const ContainmentCase cases[] = {
        {"/home/ann/Share/a.txt", QStringLiteral("a.txt")},
        {"/home/ann/Share/docs/deep/notes.txt", QStringLiteral("docs/deep/notes.txt")},
        {"/home/ann/Share/.profile", QStringLiteral(".profile")},
        {"/home/ann/share/a.txt", std::nullopt},
        {"/home/ann/SHARE/a.txt", std::nullopt},
        {"/home/Ann/Share/a.txt", std::nullopt},
        {"/home/ann/Shared/a.txt", std::nullopt},
        {"/home/ann/Share", std::nullopt},
        {"/home/ann/Share/", std::nullopt},
        {"/home/ann/a.txt", std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    for (const ContainmentCase &c : cases)
        EXPECT_EQ(relativePathWithin(root, QString::fromUtf8(c.path)), c.relative) << c.path;
}

#ifdef Q_OS_UNIX
// Storage that answers only when it wants to: the catalogued file becomes a named pipe, which
// a writer fills in small pieces once the interface has shown it keeps running.
TEST(ShareSourceReading, ReadsOffTheInterfaceThreadInChunksOfWholeFrames)
{
    constexpr qsizetype frame = PeerMessages::framePayloadBytes;
    // The five extra bytes make the content end inside a frame, so the last chunk cannot be a
    // whole number of frames.
    QByteArray content(9 * frame + 5, Qt::Uninitialized);
    // The i / 251 term shifts the pattern as it goes on, so pieces that are swapped or repeated
    // show up in the comparison.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 251);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("slow.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const InternetShareSource source = awaitTask(
        InternetShareSource::fromSelection(ShareSelection::fromOriginalFolder(folder.path())));
    // The source has to list the folder while this is still a regular file; only then does a pipe
    // take its place under the same name.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    std::atomic<int> ticks = 0;
    std::atomic<int> ticksBeforeData = -1;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    std::thread storage([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The time limit lets the writer go on even if the ticks stop, so a blocked event loop
        // ends in a failed expectation and not in a hang.
        while (ticks < 5 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ticksBeforeData = ticks.load();
        // Opening a pipe for writing blocks until a reader has opened it.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        for (qsizetype offset = 0; fd >= 0 && offset < content.size(); offset += 10000) {
            const auto piece = size_t(std::min<qsizetype>(10000, content.size() - offset));
            if (::write(fd, content.constData() + offset, piece) != ssize_t(piece))
                break;
        }
        if (fd >= 0)
            ::close(fd);
    });

    QList<QByteArray> chunks;
    // The coroutine reaches its captures through this closure, so the closure must be a named
    // local that outlives the reading.
    auto readAll = [&]() -> QCoro::Task<> {
        auto stream = source.open(QStringLiteral("f1"));
        for (auto chunk = co_await stream.begin(); chunk != stream.end(); co_await ++chunk)
            chunks.append(*chunk);
    };
    const auto outcome = startTask(readAll());
    const bool done = waitUntil([&] { return outcome->done; }, std::chrono::seconds(20));
    // Join before the first assertion that can return: destroying a thread that is still joinable
    // terminates the process.
    storage.join();
    ASSERT_TRUE(done);
    EXPECT_FALSE(outcome->error);
    EXPECT_GE(ticksBeforeData.load(), 5) << "the interface stopped while the storage stalled";
    EXPECT_EQ(chunks.join(), content);
    ASSERT_FALSE(chunks.isEmpty());
    // The last chunk is left out because it carries the odd five bytes.
    for (qsizetype i = 0; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(chunks[i].size() % frame, 0) << "chunk " << i << " splits a frame";
}
#endif

} // namespace
