/*
 * Feeds a receiver frames faster than its disk accepts them and watches the queue between the two.
 * StalledDisk supplies the spool's write function and holds writes back until a test calls open,
 * so the queue grows under the test's control. One test stays under the queue's bound and expects
 * a pause, a resume and a whole file. The other ignores the pause, passes the bound and expects
 * the download to fail.
 */
#include "domain/errors.h"
#include "fakes/task_waiter.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_receiver.h"
#include "services/internet/internet_peer_session_spool.h"
#include "support/partial_downloads.h"
#include "support/state_error_text.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The most file bytes the host puts into one frame.
constexpr qsizetype framePayload = 61440;
constexpr qsizetype mebibyte = 1024 * 1024;

// A disk that writes nothing until it is opened. A write that waited so long that the test
// must have been stuck gives up waiting and is counted.
class StalledDisk
{
public:
    DownloadSpool::WriteFile writer()
    {
        // The function keeps a pointer to this disk, so the disk has to outlive the spool that
        // calls it.
        return [this](QFile &file, const char *data, qint64 length) {
            {
                std::unique_lock lock(m_mutex);
                // A timeout is only counted and the write goes ahead, so a stuck test ends with a
                // failed check instead of hanging.
                if (!m_opened.wait_for(lock, 20s, [this] { return m_open; }))
                    ++m_givenUp;
            }
            // Written after the lock is released, so that open() need not wait for a write in
            // progress.
            return file.write(data, length) == length;
        };
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        // Changed under the mutex so that a writer about to wait cannot miss it. It stays set, and
        // later writes pass at once.
        m_open = true;
        m_opened.notify_all();
    }
    int givenUp() const { return m_givenUp; }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    // Atomic because the test reads it without the mutex while a write may be counting.
    std::atomic<int> m_givenUp = 0;
};

QByteArray frameOf(const QString &id, qsizetype payload, char fill)
{
    const QByteArray idBytes = id.toUtf8();
    return char(idBytes.size()) + idBytes + QByteArray(payload, fill);
}

// The guest's receiving side with a disk that falls behind, fed as the host's frames arrive.
class PeerReceiverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto spoolOwned = std::make_unique<DownloadSpool>(folder.path(), disk.writer());
        // Kept to read queuedBytes; valid only as long as the receiver, which owns the spool,
        // exists.
        spool = spoolOwned.get();
        receiver = std::make_unique<InternetPeerReceiver>(
            std::move(spoolOwned), nullptr,
            [this](int, const QString &json) {
                const QJsonObject message = QJsonDocument::fromJson(json.toUtf8()).object();
                sent.append(
                    message.value("type").toString() + ' ' + message.value("id").toString());
            },
            [](const InternetDownloadProgress &) {});
    }
    void TearDown() override
    {
        // Comes before the reset so that a write still held back cannot delay the receiver's
        // destruction.
        disk.open();
        receiver.reset();
    }
    int sentCount(const QString &message) const { return int(sent.count(message)); }

    QTemporaryDir folder;
    StalledDisk disk;
    DownloadSpool *spool = nullptr;
    std::unique_ptr<InternetPeerReceiver> receiver;
    QStringList sent;
};

TEST_F(PeerReceiverTest, DiskFallingBehindPausesTheHostInsteadOfStoppingTheInterface)
{
    // 700 × 61440 = 43,008,000 bytes, about 41 MiB: enough to cause a pause, yet below the 64 MiB
    // at which the download would fail.
    constexpr qsizetype frames = 700;
    const InternetSharedFile big("f1", "big.bin", "big.bin", frames * framePayload);
    const InternetSharedFile held("f2", "held.bin", "held.bin", 10);
    QFuture<InternetDownloadedFile> bigDone = receiver->request(big);
    QFuture<InternetDownloadedFile> heldDone = receiver->request(held);
    // Sends the one pauseFile f2 counted below; the full queue must not add another or later lift
    // this one.
    receiver->pause(held);
    receiver->handleFileStart(big.id(), big.size());

    // 41 MiB arrive while the disk takes nothing; none of it may wait on this thread.
    const QByteArray frame = frameOf(big.id(), framePayload, 'x');
    for (qsizetype i = 0; i < frames; ++i)
        receiver->handleFrame(frame);
    // Had handleFrame waited for the disk, that write would have timed out after 20 s and been
    // counted.
    EXPECT_EQ(disk.givenUp(), 0) << "receiving waited for the disk";
    EXPECT_EQ(sentCount("pauseFile f1"), 1);
    EXPECT_EQ(sentCount("pauseFile f2"), 1) << "a download the user paused was paused again";
    EXPECT_EQ(sentCount("resumeFile f1"), 0);

    disk.open();
    ASSERT_TRUE(waitUntil([&] { return sentCount("resumeFile f1") == 1; }));
    // No frames arrive any more, so the queue can only shrink after the resume and this upper
    // limit cannot be missed by reading late.
    EXPECT_LE(spool->queuedBytes(), 4 * mebibyte);
    EXPECT_EQ(sentCount("resumeFile f2"), 0) << "the user's pause was lifted";

    receiver->handleFileEnd(big.id());
    ASSERT_TRUE(waitUntil([&] { return bigDone.isFinished(); }));
    const InternetDownloadedFile received = bigDone.result();
    QFile file(received.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), big.size());
    EXPECT_EQ(file.read(framePayload), QByteArray(framePayload, 'x'));
    EXPECT_FALSE(heldDone.isFinished());
}

TEST_F(PeerReceiverTest, HostIgnoringThePauseFailsTheDownloadWithinTheBound)
{
    // 1600 × 61440 = 98,304,000 bytes, about 94 MiB, well past the bound of 64 MiB.
    constexpr qsizetype frames = 1600;
    const InternetSharedFile big("f1", "big.bin", "big.bin", frames * framePayload);
    QFuture<InternetDownloadedFile> done = receiver->request(big);
    receiver->handleFileStart(big.id(), big.size());

    const QByteArray frame = frameOf(big.id(), framePayload, 'y');
    qsizetype mostQueued = 0;
    for (qsizetype i = 0; i < frames; ++i) {
        receiver->handleFrame(frame);
        // Sampled after each frame, because the queue may be emptied once the download has failed.
        mostQueued = std::max(mostQueued, spool->queuedBytes());
    }
    EXPECT_EQ(sentCount("pauseFile f1"), 1);
    // Leaves room for the one frame that crosses the bound.
    EXPECT_LE(mostQueued, 64 * mebibyte + framePayload);
    // The disk is still shut here, so the failure must be reported without waiting for a write.
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureTextOf(done),
        "The host kept sending while the disk could not keep up; the download was stopped.");

    disk.open();
    // Looked for only after the disk opens, with time for the held write to end and the partial
    // file to go.
    EXPECT_TRUE(waitUntil([&] { return partialDownloadsIn(folder.path()).isEmpty(); }, 20s));
    EXPECT_EQ(disk.givenUp(), 0);
}

} // namespace
