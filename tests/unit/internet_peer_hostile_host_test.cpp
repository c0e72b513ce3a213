/*
 * Plays the host by calling an InternetPeerReceiver's handle methods directly, and checks the
 * exact sentence with which a download ends. The fixture's send callback notes outgoing messages
 * as type and id, so a test can also tell what was asked for. The table tests give each case a
 * fresh receiver, request a 10-byte file, let the case act as the host, and then wait for the
 * future. Other tests cover when silence is excused and how a full disk refuses a request.
 */
#include "domain/errors.h"
#include "fakes/task_waiter.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_receiver.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The silence limit given to the receiver, short enough to wait out in a test. The expected
// failure text says 60 seconds all the same, because that sentence does not follow this value.
constexpr auto shortStall = 300ms;

QByteArray frameOf(const QString &id, const QByteArray &payload)
{
    const QByteArray idBytes = id.toUtf8();
    // The first byte counts the id's UTF-8 bytes, not its characters, and must fit in one byte.
    // For "f1" and 8 payload bytes the frame is 1 + 2 + 8 = 11 bytes long.
    return char(idBytes.size()) + idBytes + payload;
}

// The text a failed download reports, or "" when it completed.
QString failureOf(QFuture<InternetDownloadedFile> &done)
{
    try {
        // Rethrows the exception stored in the future. It blocks without a limit, so the tests
        // make sure the future is finished before they get here.
        done.waitForFinished();
        return {};
    } catch (const StateError &error) {
        return error.message();
    }
}

// A guest's receiving side facing a host that does not keep to the protocol.
class HostileHostTest : public ::testing::Test
{
protected:
    void SetUp() override { makeReceiver(folder.path()); }

    void makeReceiver(const QString &spoolFolder)
    {
        // The assignment destroys the previous receiver only after the new one is built, so for a
        // moment both can use the same folder.
        receiver = std::make_unique<InternetPeerReceiver>(
            std::make_unique<DownloadSpool>(spoolFolder), nullptr,
            [this](int, const QString &json) {
                const QJsonObject message = QJsonDocument::fromJson(json.toUtf8()).object();
                sent.append(
                    message.value("type").toString() + ' ' + message.value("id").toString());
            },
            [](const InternetDownloadProgress &) {}, shortStall);
        // Silence counts against a download only while the channel is open, which the stall cases
        // rely on.
        receiver->setChannelOpen(true);
    }

    // Declared before the receiver so that it is destroyed after it and the spool's folder
    // outlives the spool.
    QTemporaryDir folder;
    std::unique_ptr<InternetPeerReceiver> receiver;
    // Kept when makeReceiver builds another receiver, so a test that compares the whole list after
    // earlier requests has to clear it first.
    QStringList sent;
};

struct HostileCase
{
    const char *name;
    // What the host does once "small.txt" (10 bytes, id f1) was requested.
    std::function<void(InternetPeerReceiver &)> host;
    // Compared as a whole, so a change in the receiver's wording has to be made here too.
    const char *failure;
};

const HostileCase hostileCases[] = {
    {"announces 100 MiB for a 10-byte file",
        [](InternetPeerReceiver &r) { r.handleFileStart("f1", 100 * 1024 * 1024); },
        "The host announced a different size for this file than its file list; the download "
        "was stopped."},
    {"sends more than it announced",
        [](InternetPeerReceiver &r) {
            // The first 8 bytes fit into the announced 10; the second frame would bring the total
            // to 16 and is the one that fails the download.
            r.handleFileStart("f1", 10);
            r.handleFrame(frameOf("f1", QByteArray(8, 'a')));
            r.handleFrame(frameOf("f1", QByteArray(8, 'b')));
        },
        "The host sent more data than the file's size; the download was stopped."},
    {"reports the file gone",
        [](InternetPeerReceiver &r) { r.handleFileError("f1", "notFound", {}); },
        "This file is no longer available on the host."},
    {"reports a read error in disguised words",
        [](InternetPeerReceiver &r) {
            r.handleFileStart("f1", 10);
            // The detail is the host's own text. U+202E would show what follows it backwards and
            // ESC begins a terminal command, so the message must carry both as visible escapes.
            r.handleFileError("f1", "unreadable", QString::fromUtf8("I/O\u202eexe.txt\x1b[2J"));
        },
        "The host could not read this file (I/O\\u202eexe.txt\\x1b[2J)."},
    {"gives an unknown reason and no detail",
        [](InternetPeerReceiver &r) { r.handleFileError("f1", "tired", {}); },
        "The host could not read this file."},
    {"stops after ten bytes",
        [](InternetPeerReceiver &r) {
            // Five of the ten announced bytes arrive and no end message follows, so it is the
            // silence limit that ends this download.
            r.handleFileStart("f1", 10);
            r.handleFrame(frameOf("f1", QByteArray(5, 'a')));
        },
        "Nothing arrived from the host for 60 seconds; the download was stopped."},
    {"never answers the request", [](InternetPeerReceiver &) {},
        "Nothing arrived from the host for 60 seconds; the download was stopped."},
};

TEST_F(HostileHostTest, EachMisdeedFailsOnlyItsDownloadWithItsSentence)
{
    for (const HostileCase &testCase : hostileCases) {
        SCOPED_TRACE(testCase.name);
        // A fresh receiver lets every case use the id f1 without meeting the state the previous
        // case left.
        makeReceiver(folder.path());
        const InternetSharedFile small("f1", "small.txt", "small.txt", 10);
        QFuture<InternetDownloadedFile> done = receiver->request(small);
        testCase.host(*receiver);
        // Bounds the wait: a download that never ended would otherwise hang the test in failureOf.
        // The stall cases need at least 300 ms of it.
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 10s));
        EXPECT_EQ(failureOf(done), QString::fromUtf8(testCase.failure));
    }
}

TEST_F(HostileHostTest, SilenceIsForgivenWhilePausedClosedOrWaitingBehindAnotherFile)
{
    const InternetSharedFile paused("f1", "paused.bin", "paused.bin", 10);
    // Large enough that the 10 frames of 10 bytes sent below leave it unfinished.
    const InternetSharedFile served("f2", "served.bin", "served.bin", 1000);
    const InternetSharedFile queued("f3", "queued.bin", "queued.bin", 10);
    QFuture<InternetDownloadedFile> pausedDone = receiver->request(paused);
    QFuture<InternetDownloadedFile> servedDone = receiver->request(served);
    QFuture<InternetDownloadedFile> queuedDone = receiver->request(queued);
    receiver->handleFileStart("f1", 10);
    // f1 is paused after it started, so its silence is excused by the pause and not by waiting for
    // a turn.
    receiver->pause(paused);
    receiver->handleFileStart("f2", 1000);
    // f2 trickles in for several stall limits while f3 waits its turn and f1 stays paused.
    for (int i = 0; i < 10; ++i) {
        // A third of the limit between frames keeps f2 alive, while ten rounds last about a
        // second, over three limits, for f1 and f3.
        QTest::qWait(int(shortStall.count() / 3));
        receiver->handleFrame(frameOf("f2", QByteArray(10, 'x')));
    }
    receiver->setChannelOpen(false);
    // Twice the limit without any frame: even f2, which is neither paused nor queued, must survive
    // while the channel is closed.
    QTest::qWait(int(shortStall.count() * 2));
    EXPECT_FALSE(pausedDone.isFinished());
    EXPECT_FALSE(servedDone.isFinished());
    EXPECT_FALSE(queuedDone.isFinished());

    // Back on an open channel, the silent ones are judged again from now on.
    receiver->setChannelOpen(true);
    receiver->resume(paused);
    // The host has sent nothing for f3, so it can only finish by failing. f2 is left out, as its
    // outcome is not checked here.
    ASSERT_TRUE(waitUntil([&] { return pausedDone.isFinished() && queuedDone.isFinished(); }));
    EXPECT_EQ(failureOf(pausedDone),
        "Nothing arrived from the host for 60 seconds; the download was stopped.");
}

// A tmpfs of 1 MiB: a download larger than what is left there is refused before it is asked for.
TEST_F(HostileHostTest, ADownloadThatCannotFitIsRefusedBeforeItIsRequested)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    QTemporaryDir mountPoint;
    if (::mount("tmpfs", mountPoint.path().toUtf8().constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "this sandbox cannot mount a tmpfs";
    // Declared after mountPoint, so it runs before that folder is removed, also when the test
    // returns early. The receiver goes first to release its files on the mount, and MNT_DETACH
    // unmounts even if something is still busy.
    const auto unmount = qScopeGuard([&] {
        receiver.reset();
        ::umount2(mountPoint.path().toUtf8().constData(), MNT_DETACH);
    });
    makeReceiver(mountPoint.path() + QStringLiteral("/incoming"));

    // Either file fits alone, but together they need 1200 KiB of 1024 KiB. No byte of the first
    // has arrived when the second is requested, so the space promised to it must already count.
    const InternetSharedFile fits("f1", "fits.bin", "fits.bin", 600 * 1024);
    const InternetSharedFile tooBig("f2", "big.bin", "big.bin", 600 * 1024);
    QFuture<InternetDownloadedFile> fitsDone = receiver->request(fits);
    try {
        // The refusal is thrown by the call itself and not reported through a future.
        receiver->request(tooBig);
        ADD_FAILURE() << "a second 600 KB download was accepted on a 1 MB disk";
    } catch (const StateError &error) {
        // Only the two ends of the message are compared, because the missing amount depends on
        // what the file system itself takes up.
        EXPECT_TRUE(error.message().startsWith("Not enough free space for this file: "))
            << error.message().toStdString();
        EXPECT_TRUE(error.message().endsWith(" KB more needed.")) << error.message().toStdString();
    }
    // The refused file left no request behind, so the space was checked before anything was sent.
    EXPECT_EQ(sent, QStringList {"requestFile f1"});
}

} // namespace

namespace {

// A host that serves parts: the guest asks for the 10-byte file as one part on lane 0.
struct PartCase
{
    const char *name;
    std::function<void(InternetPeerReceiver &)> host;
    // Empty when the download is expected to complete, matching what failureOf returns then.
    const char *failure;
};

constexpr auto wrongPart = "The host sent a part of this file other than the one asked for; "
                           "the download was stopped.";

// A start has to name exactly the range asked for, 0 to 10. Offset 2 with length 8 stays inside
// the file and is still refused, as is a start that names no range.
const PartCase partCases[] = {
    {"answers the part asked for",
        [](InternetPeerReceiver &r) {
            // After the id come the file's size, the part's offset and its length; a lane may
            // follow, as in the last case.
            r.handleFileStart("f1", 10, 0, 10);
            r.handleFrame(frameOf("f1", QByteArray(10, 'a')));
            r.handleFileEnd("f1");
        },
        ""},
    {"answers from another place",
        [](InternetPeerReceiver &r) { r.handleFileStart("f1", 10, 2, 8); }, wrongPart},
    {"answers with a part reaching past the file",
        [](InternetPeerReceiver &r) { r.handleFileStart("f1", 10, 0, 4096); }, wrongPart},
    {"answers as if asked for the whole file",
        [](InternetPeerReceiver &r) { r.handleFileStart("f1", 10); }, wrongPart},
    {"starts the same part twice",
        [](InternetPeerReceiver &r) {
            r.handleFileStart("f1", 10, 0, 10);
            r.handleFrame(frameOf("f1", QByteArray(6, 'a')));
            // The range is the right one, but 6 bytes of it have already arrived, so a repeated
            // start is refused rather than taken as a new beginning.
            r.handleFileStart("f1", 10, 0, 10);
        },
        wrongPart},
    {"sends the part's bytes twice",
        [](InternetPeerReceiver &r) {
            r.handleFileStart("f1", 10, 0, 10);
            r.handleFrame(frameOf("f1", QByteArray(10, 'a')));
            // The first frame filled the part and no end message came between, so these bytes
            // would make 20 of 10.
            r.handleFrame(frameOf("f1", QByteArray(10, 'a')));
        },
        "The host sent more data than the file's size; the download was stopped."},
    {"sends the part on a lane it was not asked on",
        [](InternetPeerReceiver &r) {
            // Size, range and bytes are all correct and only the lane differs. The data is not
            // credited to the download, which goes on waiting on its own lane until the silence
            // limit.
            r.handleFileStart("f1", 10, 0, 10, 3);
            r.handleFrame(frameOf("f1", QByteArray(10, 'a')), 3);
            r.handleFileEnd("f1", 3);
        },
        "Nothing arrived from the host for 60 seconds; the download was stopped."},
};

} // namespace

TEST_F(HostileHostTest, APartOtherThanTheOneAskedForFailsItsDownload)
{
    for (const PartCase &testCase : partCases) {
        SCOPED_TRACE(testCase.name);
        makeReceiver(folder.path());
        // Set before the request, since it decides whether the file is asked for as a part.
        receiver->setPartsServed(true);
        sent.clear();
        const InternetSharedFile small("f1", "small.txt", "small.txt", 10);
        QFuture<InternetDownloadedFile> done = receiver->request(small);
        // The recorded text holds type and id only, so this proves that one request went out but
        // not which range it named.
        ASSERT_EQ(sent, QStringList {"requestFile f1"});
        testCase.host(*receiver);
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 10s));
        EXPECT_EQ(failureOf(done), QString::fromUtf8(testCase.failure));
    }
}
