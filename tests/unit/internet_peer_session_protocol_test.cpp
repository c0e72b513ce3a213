#include "domain/errors.h"
#include "fakes/fake_data_channel.h"
#include "fakes/task_waiter.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_messages.h"
#include "support/partial_downloads.h"
#include "support/state_error_text.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <ostream>

using namespace std::chrono_literals;

namespace {

QByteArray patterned(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

InternetJoinToken testToken()
{
    return InternetJoinToken(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QByteArray(32, 'k'));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A host and a guest session joined by two linked fake channels, the host sharing a folder.
class PeerSessionTest : public ::testing::Test
{
protected:
    QTemporaryDir shareDir;
    QTemporaryDir cacheDir;
    FakeDataChannel hostChannel;
    FakeDataChannel guestChannel;
    FakePeerConnection *hostConnection = nullptr;
    FakePeerConnection *guestConnection = nullptr;
    int recordRemovals = 0;
    int handshakeClears = 0;
    int guestLanes = 1;
    std::unique_ptr<InternetPeerSession> host;
    std::unique_ptr<InternetPeerSession> guest;

    // A file read still on a worker thread resumes its serve through the event loop once the
    // sessions are gone; letting it shows the serve ends then (the sanitizers see a leak if not).
    void TearDown() override
    {
        host.reset();
        guest.reset();
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(20);
    }

    void writeShared(const QString &relativePath, const QByteArray &bytes)
    {
        const QString path = shareDir.filePath(relativePath);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    void createSessions(QDateTime expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600))
    {
        InternetShareSource source = awaitTask(InternetShareSource::fromSelection(
            ShareSelection::fromOriginalFolder(shareDir.path())));
        auto hostPeer = std::make_unique<FakePeerConnection>();
        hostConnection = hostPeer.get();
        InternetRecordCleanup record {[this]() -> QCoro::Task<> {
                                          ++handshakeClears;
                                          co_return;
                                      },
            [this]() -> QCoro::Task<> {
                ++recordRemovals;
                co_return;
            }};
        host = std::make_unique<InternetPeerSession>(
            testToken(), true, expiresAt, std::move(hostPeer), record, source);
        host->publishFiles(source.files());
        auto guestPeer = std::make_unique<FakePeerConnection>();
        guestConnection = guestPeer.get();
        guest = std::make_unique<InternetPeerSession>(testToken(), false, expiresAt,
            std::move(guestPeer), InternetRecordCleanup {}, std::nullopt, cacheDir.path());
        // Whole files over the first connection; parts have tests of their own.
        guest->setLaneLimit(guestLanes);
        FakeDataChannel::link(hostChannel, guestChannel);
        host->attachChannel(&hostChannel);
        guest->attachChannel(&guestChannel);
    }

    void connect()
    {
        createSessions();
        QSignalSpy manifests(guest.get(), &InternetPeerSession::manifestChanged);
        hostChannel.setState(DataChannelState::Open);
        guestChannel.setState(DataChannelState::Open);
        // The manifest comes twice: when the host's channel opens and after the ready text.
        ASSERT_TRUE(waitUntil([&] { return manifests.size() == 2; }));
    }

    const InternetSharedFile &hostFile(const QString &relativePath)
    {
        for (const InternetSharedFile &file : host->files()) {
            if (file.relativePath() == relativePath)
                return file;
        }
        throw std::logic_error("no such shared file");
    }

    // Frames the host sent for one file identifier, in order.
    QList<QByteArray> framesSentFor(const QString &id) const
    {
        QList<QByteArray> frames;
        for (const auto &message : hostChannel.sent) {
            if (!message.text && message.bytes.mid(1, quint8(message.bytes[0])) == id.toUtf8())
                frames.append(message.bytes);
        }
        return frames;
    }
};

TEST_F(PeerSessionTest, OpeningSendsReadyAndTheManifestWhichArrivesTwice)
{
    writeShared(QStringLiteral("a.txt"), "alpha");
    writeShared(QStringLiteral("docs/b.txt"), "beta");
    createSessions();
    QSignalSpy guestManifests(guest.get(), &InternetPeerSession::manifestChanged);
    QSignalSpy guestStates(guest.get(), &InternetPeerSession::stateChanged);
    hostChannel.setState(DataChannelState::Open);
    guestChannel.setState(DataChannelState::Open);

    // Once when the host's channel opens, once more in answer to the guest's ready text.
    ASSERT_TRUE(waitUntil([&] { return guestManifests.size() == 2; }));
    EXPECT_EQ(guest->files(), host->files());
    EXPECT_EQ(guestManifests.at(0).at(0).value<QList<InternetSharedFile>>(), host->files());
    EXPECT_EQ(guestManifests.at(1).at(0).value<QList<InternetSharedFile>>(), host->files());
    EXPECT_EQ(guest->state(), InternetConnectionState::Connected);
    EXPECT_EQ(guestStates.size(), 1);
    EXPECT_EQ(handshakeClears, 1);

    // Each side's first heartbeat goes at once; the rest of the exchange is around it.
    const QString heartbeat = QStringLiteral(R"({"type":"heartbeat"})");
    EXPECT_TRUE(hostChannel.sentTexts().contains(heartbeat));
    EXPECT_TRUE(guestChannel.sentTexts().contains(heartbeat));
    QStringList hostTexts = hostChannel.sentTexts();
    hostTexts.removeAll(heartbeat);
    ASSERT_EQ(hostTexts.size(), 3);
    EXPECT_EQ(hostTexts[0], QStringLiteral("taviloshare-ready-v1"));
    EXPECT_TRUE(hostTexts[1].startsWith(
        QLatin1String(R"({"type":"manifest","files":[{"id":"f1","name":")")))
        << hostTexts[1].toStdString();
    EXPECT_EQ(hostTexts[2], hostTexts[1]);
    // The guest greets the host after its ready text, with an id it keeps across reconnects.
    QStringList guestTexts = guestChannel.sentTexts();
    guestTexts.removeAll(heartbeat);
    ASSERT_EQ(guestTexts.size(), 2);
    EXPECT_EQ(guestTexts[0], QStringLiteral("taviloshare-ready-v1"));
    const QJsonObject hello = QJsonDocument::fromJson(guestTexts[1].toUtf8()).object();
    EXPECT_EQ(hello.value("type"), QJsonValue("hello"));
    EXPECT_EQ(hello.value("guestId").toString().size(), 22);
    ASSERT_TRUE(waitUntil([&] { return host->guests().size() == 1; }));
    EXPECT_EQ(host->guests().first().state, InternetGuestState::Connected);
    EXPECT_EQ(host->connectedGuestCount(), 1);
}

TEST_F(PeerSessionTest, DownloadsInterleavedFilesByteExactlyWithProgress)
{
    const QByteArray large = patterned(3 * 1024 * 1024 + 12345, 1);
    const QByteArray small = patterned(200000, 2);
    writeShared(QStringLiteral("large.bin"), large);
    writeShared(QStringLiteral("sub/small.bin"), small);
    writeShared(QStringLiteral("empty.txt"), {});
    connect();
    QList<InternetDownloadProgress> progress;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed,
        [&](const InternetDownloadProgress &p) { progress.append(p); });

    const InternetSharedFile largeFile = hostFile(QStringLiteral("large.bin"));
    const InternetSharedFile smallFile = hostFile(QStringLiteral("sub/small.bin"));
    const InternetSharedFile emptyFile = hostFile(QStringLiteral("empty.txt"));
    auto largeResult = startTask(guest->download(largeFile));
    auto smallResult = startTask(guest->download(smallFile));
    auto emptyResult = startTask(guest->download(emptyFile));
    ASSERT_TRUE(
        waitUntil([&] { return largeResult->done && smallResult->done && emptyResult->done; }));
    ASSERT_FALSE(largeResult->error);
    ASSERT_FALSE(smallResult->error);
    ASSERT_FALSE(emptyResult->error);
    EXPECT_EQ(readFile(largeResult->value->path), large);
    EXPECT_EQ(largeResult->value->size, large.size());
    EXPECT_EQ(readFile(smallResult->value->path), small);
    EXPECT_EQ(readFile(emptyResult->value->path), QByteArray());
    EXPECT_TRUE(largeResult->value->path.startsWith(cacheDir.path()));

    // Each file's frames in order, at most 61440 file bytes each.
    const QList<QByteArray> largeFrames = framesSentFor(largeFile.id());
    const QList<QByteArray> smallFrames = framesSentFor(smallFile.id());
    QByteArray rebuilt;
    for (const QByteArray &frame : largeFrames) {
        EXPECT_LE(frame.size() - 1 - largeFile.id().size(), 61440);
        rebuilt += frame.mid(1 + largeFile.id().size());
    }
    EXPECT_EQ(rebuilt, large);

    // An empty file reports (id, 0, 0) when it starts and when it ends; its fraction is 1.
    QList<InternetDownloadProgress> emptyProgress;
    QList<InternetDownloadProgress> largeProgress;
    for (const auto &p : progress) {
        if (p.id == emptyFile.id())
            emptyProgress.append(p);
        if (p.id == largeFile.id())
            largeProgress.append(p);
    }
    const InternetDownloadProgress emptyMark {emptyFile.id(), 0, 0};
    EXPECT_EQ(emptyProgress, (QList<InternetDownloadProgress> {emptyMark, emptyMark}));
    EXPECT_DOUBLE_EQ(emptyMark.fraction(), 1.0);
    ASSERT_FALSE(largeProgress.isEmpty());
    EXPECT_EQ(largeProgress.first(), (InternetDownloadProgress {largeFile.id(), 0, large.size()}));
    EXPECT_EQ(largeProgress.last().receivedBytes, large.size());
    EXPECT_DOUBLE_EQ(largeProgress.last().fraction(), 1.0);
    for (qsizetype i = 1; i < largeProgress.size(); ++i)
        EXPECT_LE(largeProgress[i - 1].receivedBytes, largeProgress[i].receivedBytes);
}

TEST_F(PeerSessionTest, FrameQueueKeepsEachFilesEndAfterItsFrames)
{
    writeShared(QStringLiteral("one.bin"), patterned(3000000, 3));
    writeShared(QStringLiteral("two.bin"), patterned(2000000, 4));
    connect();
    // The first file's sends stall on a full channel until the second file is being served
    // too, so that the two files' frames share the queue whatever the timing.
    hostChannel.buffered = 9 * 1024 * 1024;
    hostChannel.bufferedQueries = 0;
    auto first = startTask(guest->download(hostFile(QStringLiteral("one.bin"))));
    ASSERT_TRUE(waitUntil([&] { return hostChannel.bufferedQueries > 0; }));
    auto second = startTask(guest->download(hostFile(QStringLiteral("two.bin"))));
    const QString secondId = hostFile(QStringLiteral("two.bin")).id();
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(hostChannel.sent.begin(), hostChannel.sent.end(), [&](const auto &m) {
            return m.text && m.bytes.contains("fileStart") && m.bytes.contains(secondId.toUtf8());
        });
    }));
    hostChannel.buffered = 0;
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);

    // Walk the host's outgoing messages: no frame of a file after its "fileEnd", and both
    // files' frames interleave.
    QSet<QString> ended;
    QStringList frameOrder;
    for (const auto &message : hostChannel.sent) {
        if (message.text) {
            const QJsonObject json = QJsonDocument::fromJson(message.bytes).object();
            if (json.value(QLatin1String("type")).toString() == QLatin1String("fileEnd"))
                ended.insert(json.value(QLatin1String("id")).toString());
        } else {
            const QString id = QString::fromUtf8(message.bytes.mid(1, quint8(message.bytes[0])));
            EXPECT_FALSE(ended.contains(id)) << id.toStdString();
            if (frameOrder.isEmpty() || frameOrder.last() != id)
                frameOrder.append(id);
        }
    }
    EXPECT_EQ(ended.size(), 2);
    EXPECT_GT(frameOrder.size(), 2) << "the two files' frames did not interleave";
}

TEST_F(PeerSessionTest, RefusesDuplicateHostAndUnreadyDownloads)
{
    writeShared(QStringLiteral("a.bin"), patterned(400000, 5));
    createSessions();
    const InternetSharedFile file = host->files().first();

    // Before the channel opens nothing can be asked, and nothing stays registered.
    auto early = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return early->done; }));
    EXPECT_EQ(stateErrorText(early->error), QStringLiteral("The direct connection is not ready."));
    // Not pending any more: pausing sends nothing and raises nothing.
    EXPECT_NO_THROW(guest->pauseDownload(file));

    hostChannel.setState(DataChannelState::Open);
    guestChannel.setState(DataChannelState::Open);
    auto onHost = startTask(host->download(file));
    ASSERT_TRUE(waitUntil([&] { return onHost->done; }));
    EXPECT_EQ(
        stateErrorText(onHost->error), QStringLiteral("The host cannot download its own file."));

    auto first = startTask(guest->download(file));
    auto duplicate = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return duplicate->done; }));
    EXPECT_EQ(
        stateErrorText(duplicate->error), QStringLiteral("This file is already downloading."));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    ASSERT_FALSE(first->error);
    auto again = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return again->done; }));
    EXPECT_FALSE(again->error);
}

constexpr auto endedEarly = "The transfer ended before the complete file arrived.";
constexpr auto tooMuchData
    = "The host sent more data than the file's size; the download was stopped.";

struct ChangedSize
{
    const char *name;
    qsizetype cataloguedSize;
    qsizetype sizeOnDisk;
    const char *error;
};

void PrintTo(const ChangedSize &size, std::ostream *out)
{
    *out << size.name;
}

class PeerSessionChangedSizeTest : public PeerSessionTest,
                                   public ::testing::WithParamInterface<ChangedSize>
{
};

TEST_P(PeerSessionChangedSizeTest, FailsWhenTheFileChangedAfterCataloguing)
{
    writeShared(QStringLiteral("changing.bin"), patterned(GetParam().cataloguedSize, 6));
    connect();
    writeShared(QStringLiteral("changing.bin"), patterned(GetParam().sizeOnDisk, 6));
    auto result = startTask(guest->download(host->files().first()));
    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    EXPECT_EQ(stateErrorText(result->error), QString::fromUtf8(GetParam().error));
    // The partial download is not left behind.
    EXPECT_TRUE(waitUntil([&] { return partialDownloadsIn(cacheDir.path()).isEmpty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PeerSessionChangedSizeTest,
    ::testing::Values(ChangedSize {"grew", 100000, 100001, tooMuchData},
        ChangedSize {"shrank", 100000, 99999, endedEarly},
        ChangedSize {"emptied", 100000, 0, endedEarly}),
    [](const auto &info) { return std::string(info.param.name); });

// A host that goes on past the announced size fails the download with its own message (an end
// message would give another), and nothing of its data stays on disk.
TEST_F(PeerSessionTest, DataBeyondTheAnnouncedSizeFailsTheDownloadAtOnce)
{
    writeShared(QStringLiteral("small.bin"), patterned(1000, 3));
    connect();
    const InternetSharedFile file = guest->files().first();
    auto result = startTask(guest->download(file));
    Q_EMIT guestChannel.textReceived(
        QStringLiteral(R"({"type":"fileStart","id":"%1","size":1000})").arg(file.id()));
    const QByteArray id = file.id().toUtf8();
    const QByteArray frame = char(id.size()) + id + patterned(600, 4);
    // Delivered before the host itself could answer the request; the second frame overflows.
    Q_EMIT guestChannel.binaryReceived(frame);
    Q_EMIT guestChannel.binaryReceived(frame);

    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    EXPECT_EQ(stateErrorText(result->error), QString::fromUtf8(tooMuchData));
    EXPECT_TRUE(waitUntil([&] { return partialDownloadsIn(cacheDir.path()).isEmpty(); }, 5s));
}

TEST_F(PeerSessionTest, PauseStopsFramesUntilResume)
{
    const QByteArray content = patterned(8 * 1024 * 1024, 7);
    writeShared(QStringLiteral("big.bin"), content);
    connect();
    const InternetSharedFile file = host->files().first();
    qint64 received = 0;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed,
        [&](const InternetDownloadProgress &p) { received = p.receivedBytes; });
    auto result = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return received > 0; }));
    guest->pauseDownload(file);

    // Frames already on their way still arrive; then the host stops.
    qint64 settled = -1;
    ASSERT_TRUE(waitUntil([&] {
        const qint64 before = received;
        QTest::qWait(150);
        settled = received;
        return before == settled;
    }));
    EXPECT_LT(settled, content.size());
    QTest::qWait(300);
    EXPECT_EQ(received, settled);
    EXPECT_FALSE(result->done);

    guest->resumeDownload(file);
    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    ASSERT_FALSE(result->error);
    EXPECT_EQ(readFile(result->value->path), content);
}

TEST_F(PeerSessionTest, BackpressureWaitsWhileTooMuchIsBuffered)
{
    writeShared(QStringLiteral("a.bin"), patterned(4 * 1024 * 1024, 8));
    connect();
    hostChannel.buffered = 9 * 1024 * 1024;
    auto result = startTask(guest->download(host->files().first()));
    const auto sentBytes = [&] {
        qsizetype total = 0;
        for (const auto &message : hostChannel.sent)
            total += message.text ? 0 : message.bytes.size();
        return total;
    };
    ASSERT_TRUE(waitUntil([&] { return hostChannel.bufferedQueries > 3; }));
    // A channel whose rate is not known yet may hold 512 KiB: the check comes with the frame
    // that reaches a quarter of that, and it waits while more is queued.
    const qsizetype stalledAt = sentBytes();
    EXPECT_GT(stalledAt, 128 * 1024 - 61444);
    EXPECT_LT(stalledAt, 128 * 1024);
    QTest::qWait(100);
    EXPECT_EQ(sentBytes(), stalledAt);
    hostChannel.buffered = 512 * 1024;
    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    EXPECT_FALSE(result->error);
}

// Malformed or unexpected input on the guest's channel changes nothing.
TEST_F(PeerSessionTest, IgnoresMalformedMessagesAndFrames)
{
    writeShared(QStringLiteral("a.bin"), patterned(1000, 9));
    connect();
    const QList<InternetSharedFile> files = guest->files();
    QSignalSpy manifests(guest.get(), &InternetPeerSession::manifestChanged);
    QSignalSpy progress(guest.get(), &InternetPeerSession::downloadProgressed);
    const QStringList texts {
        QStringLiteral("not json"),
        QStringLiteral("[1,2]"),
        QStringLiteral(R"({"type":"unknown","id":"f1"})"),
        QStringLiteral(
            R"({"type":"manifest","files":[{"id":"f9","name":"x","relativePath":"x","size":"12"}]})"),
        QStringLiteral(
            R"({"type":"manifest","files":[{"id":"f9","name":"x","relativePath":"x","size":12.5}]})"),
        QStringLiteral(
            R"({"type":"manifest","files":[{"id":"f9","name":"x","relativePath":"x"}]})"),
        QStringLiteral(R"({"type":"manifest","files":"f1"})"),
        QStringLiteral(R"({"type":"manifest","files":[3]})"),
        QStringLiteral(R"({"type":"fileStart","id":"f1","size":10})"),
        QStringLiteral(R"({"type":"fileEnd","id":"f1"})"),
        QStringLiteral(R"({"type":"requestFile","id":"f1"})"),
    };
    for (const QString &text : texts)
        Q_EMIT guestChannel.textReceived(text);
    const QList<QByteArray> frames {
        QByteArray(),
        QByteArray("\x00payload", 8),
        QByteArray("\x05"
                   "f1",
            3),
        QByteArray("\x02"
                   "f1",
            3),
        QByteArray("\x02"
                   "f1"
                   "data",
            7),
    };
    for (const QByteArray &frame : frames)
        Q_EMIT guestChannel.binaryReceived(frame);
    QTest::qWait(50);
    EXPECT_EQ(manifests.size(), 0);
    EXPECT_EQ(progress.size(), 0);
    EXPECT_EQ(guest->files(), files);

    // A manifest without files empties the list.
    Q_EMIT guestChannel.textReceived(QStringLiteral(R"({"type":"manifest","files":null})"));
    ASSERT_TRUE(waitUntil([&] { return manifests.size() == 1; }));
    EXPECT_TRUE(guest->files().isEmpty());
}

TEST_F(PeerSessionTest, PauseOfAFileNotDownloadingSendsNothing)
{
    writeShared(QStringLiteral("a.bin"), patterned(1000, 10));
    connect();
    const int before = int(guestChannel.sent.size());
    guest->pauseDownload(guest->files().first());
    guest->resumeDownload(guest->files().first());
    EXPECT_EQ(guestChannel.sent.size(), before);
}

TEST_F(PeerSessionTest, HostCloseNotifiesTheGuestAndTearsDownOnce)
{
    writeShared(QStringLiteral("a.bin"), patterned(6 * 1024 * 1024, 11));
    connect();
    QSignalSpy hostStates(host.get(), &InternetPeerSession::stateChanged);
    QSignalSpy hostEnded(host.get(), &InternetPeerSession::notificationsClosed);
    QSignalSpy guestManifests(guest.get(), &InternetPeerSession::manifestChanged);
    QSignalSpy guestEnded(guest.get(), &InternetPeerSession::notificationsClosed);
    const int guestSentBefore = int(guestChannel.sent.size());

    // A download in flight on the guest fails when the host ends the share.
    hostChannel.buffered = 9 * 1024 * 1024;
    auto pending = startTask(guest->download(guest->files().first()));
    ASSERT_TRUE(waitUntil([&] { return hostChannel.bufferedQueries > 0; }));

    auto firstClose = startTask(host->close());
    auto secondClose = startTask(host->close());
    ASSERT_TRUE(waitUntil([&] { return firstClose->done && secondClose->done; }));
    EXPECT_EQ(hostConnection->closeCalls, 1);
    EXPECT_EQ(hostChannel.closeCalls, 1);
    EXPECT_EQ(recordRemovals, 1);
    EXPECT_EQ(host->state(), InternetConnectionState::Closed);
    EXPECT_TRUE(host->files().isEmpty());
    EXPECT_TRUE(hostChannel.sentTexts().contains(QStringLiteral(R"({"type":"sessionClosed"})")));

    ASSERT_TRUE(waitUntil([&] { return guest->state() == InternetConnectionState::Closed; }));
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    EXPECT_EQ(stateErrorText(pending->error), QStringLiteral("The session was closed."));
    EXPECT_TRUE(guest->files().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return guestEnded.size() == 1 && hostEnded.size() == 1; }));
    ASSERT_FALSE(guestManifests.isEmpty());
    EXPECT_TRUE(guestManifests.last().at(0).value<QList<InternetSharedFile>>().isEmpty());
    // The guest asked for the file and said nothing when it closed.
    EXPECT_EQ(guestChannel.sent.size(), guestSentBefore + 1);
    EXPECT_EQ(guestConnection->closeCalls, 1);
    EXPECT_TRUE(waitUntil([&] { return partialDownloadsIn(cacheDir.path()).isEmpty(); }, 5s));

    // Closed is the last state published, once; nothing follows the end of the streams.
    ASSERT_FALSE(hostStates.isEmpty());
    EXPECT_EQ(
        hostStates.last().at(0).value<InternetConnectionState>(), InternetConnectionState::Closed);
    EXPECT_EQ(
        hostStates.count(QVariantList {QVariant::fromValue(InternetConnectionState::Closed)}), 1);
    host->setState(InternetConnectionState::Connected);
    QTest::qWait(20);
    EXPECT_EQ(host->state(), InternetConnectionState::Closed);
}

TEST_F(PeerSessionTest, ExpiryClosesTheHostAndThenTheGuest)
{
    writeShared(QStringLiteral("a.bin"), patterned(1000, 12));
    createSessions(QDateTime::currentDateTimeUtc().addMSecs(300));
    hostChannel.setState(DataChannelState::Open);
    guestChannel.setState(DataChannelState::Open);
    host->watchExpiry();
    ASSERT_TRUE(waitUntil([&] { return host->state() == InternetConnectionState::Closed; }, 5s));
    EXPECT_EQ(recordRemovals, 1);
    EXPECT_TRUE(hostChannel.sentTexts().contains(QStringLiteral(R"({"type":"sessionClosed"})")));
    ASSERT_TRUE(waitUntil([&] { return guest->state() == InternetConnectionState::Closed; }, 5s));
}

TEST_F(PeerSessionTest, ChannelClosingDisconnects)
{
    writeShared(QStringLiteral("a.bin"), patterned(1000, 13));
    connect();
    guestChannel.setState(DataChannelState::Closed);
    EXPECT_EQ(guest->state(), InternetConnectionState::Disconnected);
}

// Descriptors of this process open on files below folder.
int openDescriptorsBelow(const QString &folder)
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    int count = 0;
    for (const QString &entry : descriptors.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(descriptors.filePath(entry)).symLinkTarget().startsWith(prefix))
            ++count;
    }
    return count;
}

QString requestText(const QString &id)
{
    return QStringLiteral(R"({"type":"requestFile","id":"%1"})").arg(id);
}

// A guest that floods the host with requests, each file asked for several times: every file is
// served once, in the order of its first request, a few at a time, each opened only when its
// turn comes.
TEST_F(PeerSessionTest, FloodedRequestsServeEachFileOnceAFewAtATime)
{
    constexpr int fileCount = 250;
    constexpr int requestsPerFile = 8;
    for (int i = 0; i < fileCount; ++i)
        writeShared(QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0')), patterned(70000, i));
    connect();
    for (int round = 0; round < requestsPerFile; ++round) {
        for (const InternetSharedFile &file : host->files())
            Q_EMIT hostChannel.textReceived(requestText(file.id()));
    }

    int peakDescriptors = 0;
    const auto ended = [&] {
        return int(std::count_if(hostChannel.sent.begin(), hostChannel.sent.end(),
            [](const auto &m) { return m.text && m.bytes.contains(R"("type":"fileEnd")"); }));
    };
    ASSERT_TRUE(waitUntil([&] {
        peakDescriptors = std::max(peakDescriptors, openDescriptorsBelow(shareDir.path()));
        return ended() == fileCount;
    }));
    EXPECT_LE(peakDescriptors, 3);
    EXPECT_GT(peakDescriptors, 0) << "no shared file was seen open";

    QStringList started;
    QSet<QString> inFlight;
    qsizetype mostInFlight = 0;
    for (const auto &message : hostChannel.sent) {
        if (!message.text)
            continue;
        const QJsonObject json = QJsonDocument::fromJson(message.bytes).object();
        const QString type = json.value(QLatin1String("type")).toString();
        const QString id = json.value(QLatin1String("id")).toString();
        if (type == QLatin1String("fileStart")) {
            started.append(id);
            inFlight.insert(id);
            mostInFlight = std::max(mostInFlight, inFlight.size());
        } else if (type == QLatin1String("fileEnd")) {
            inFlight.remove(id);
        }
    }
    QStringList catalogueOrder;
    for (const InternetSharedFile &file : host->files())
        catalogueOrder.append(file.id());
    // Each file starts once; the few served together announce themselves as their opens end.
    std::sort(started.begin(), started.end());
    std::sort(catalogueOrder.begin(), catalogueOrder.end());
    EXPECT_EQ(started, catalogueOrder);
    EXPECT_LE(mostInFlight, 3);
    EXPECT_GT(mostInFlight, 1) << "requests were not served concurrently";
}

// The guest paused in the last frames; the host had finished and forgotten the file when the
// pause arrived. The next download of that file must not wait for a resume.
TEST_F(PeerSessionTest, ALatePauseDoesNotHoldTheNextDownloadOfTheFile)
{
    const QByteArray content = patterned(300000, 14);
    writeShared(QStringLiteral("a.bin"), content);
    connect();
    const InternetSharedFile file = guest->files().first();
    auto first = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    ASSERT_FALSE(first->error);

    Q_EMIT hostChannel.textReceived(
        QStringLiteral(R"({"type":"pauseFile","id":"%1"})").arg(file.id()));
    auto second = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return second->done; }, 10s));
    ASSERT_FALSE(second->error);
    EXPECT_EQ(readFile(second->value->path), content);
}

TEST(InternetDownloadProgressTest, FractionIsClampedAndOneForEmptyFiles)
{
    const struct
    {
        qint64 received;
        qint64 total;
        double fraction;
    } cases[]
        = {{0, 0, 1.0}, {5, 0, 1.0}, {0, 10, 0.0}, {5, 10, 0.5}, {10, 10, 1.0}, {15, 10, 1.0}};
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(
            (InternetDownloadProgress {QStringLiteral("f1"), c.received, c.total}.fraction()),
            c.fraction)
            << c.received << "/" << c.total;
    }
}

// A guest that says it is ready 20,000 times gets the list once more, not 20,000 times.
TEST_F(PeerSessionTest, ReadyTextsBeyondTheFirstAreNotAnswered)
{
    for (int i = 0; i < 700; ++i)
        writeShared(QStringLiteral("f%1.txt").arg(i), "x");
    connect();
    const auto manifestsSent = [&] {
        return int(std::count_if(hostChannel.sent.begin(), hostChannel.sent.end(),
            [](const auto &m) { return m.text && m.bytes.startsWith(R"({"type":"manifest",)"); }));
    };
    const int before = manifestsSent();
    const qsizetype sentBefore = hostChannel.sent.size();
    for (int i = 0; i < 20000; ++i)
        Q_EMIT hostChannel.textReceived(QStringLiteral("taviloshare-ready-v1"));
    QTest::qWait(50);
    EXPECT_EQ(before, 2) << "the list goes when the channel opens and once for the ready text";
    EXPECT_EQ(manifestsSent(), before);
    EXPECT_EQ(hostChannel.sent.size(), sentBefore);
}

// A greeting read a moment after the host's first heartbeat since the channel opened still
// names the guest: the host waits a while before it lists a guest that did not greet.
TEST_F(PeerSessionTest, AGreetingAfterTheFirstHeartbeatStillNamesTheGuest)
{
    writeShared(QStringLiteral("a.txt"), "a");
    createSessions();
    hostChannel.setState(DataChannelState::Open);
    const auto heartbeats = [&] {
        return std::count_if(hostChannel.sent.begin(), hostChannel.sent.end(),
            [](const auto &m) { return m.text && m.bytes.contains(R"("type":"heartbeat")"); });
    };
    // The first beat goes out at once; the next is the one that judged a guest silent.
    ASSERT_TRUE(waitUntil([&] { return heartbeats() >= 2; }));
    EXPECT_TRUE(host->guests().isEmpty());
    Q_EMIT hostChannel.textReceived(
        QStringLiteral(R"({"type":"hello","guestId":"late-guest","device":"Phone"})"));
    ASSERT_EQ(host->guests().size(), 1);
    EXPECT_EQ(host->guests().first().device, QStringLiteral("Phone"));

    // One that never greets is listed all the same, without a name.
    FakeDataChannel silentChannel;
    host->addPeerConnection(std::make_unique<FakePeerConnection>());
    host->attachChannel(&silentChannel);
    silentChannel.setState(DataChannelState::Open);
    ASSERT_TRUE(waitUntil([&] { return host->guests().size() == 2; }));
    EXPECT_TRUE(host->guests().last().device.isEmpty());
}

// A file that became unreadable since the share started is reported with the system's words
// and never with a path of the host's.
TEST_F(PeerSessionTest, AnUnreadableFileIsReportedWithoutTheHostsPath)
{
    writeShared(QStringLiteral("report.txt"), "report");
    writeShared(QStringLiteral("other.txt"), "other");
    connect();
    ASSERT_TRUE(QFile::remove(shareDir.filePath("report.txt")));
    ASSERT_TRUE(QDir(shareDir.path()).mkdir("report.txt"));
    QSignalSpy hostFailures(host.get(), &InternetPeerSession::fileFailed);

    auto broken = startTask(guest->download(hostFile(QStringLiteral("report.txt"))));
    auto intact = startTask(guest->download(hostFile(QStringLiteral("other.txt"))));
    ASSERT_TRUE(waitUntil([&] { return broken->done && intact->done; }));
    ASSERT_TRUE(broken->error);
    const QString text = stateErrorText(broken->error);
    EXPECT_TRUE(text.startsWith("The host could not read this file")) << text.toStdString();
    EXPECT_FALSE(text.contains(shareDir.path())) << text.toStdString();
    EXPECT_FALSE(intact->error);
    ASSERT_TRUE(waitUntil([&] { return hostFailures.size() == 1; }));
}

// A control message the open channel refuses is not dropped in silence: the host gives the
// connection up, so the guest sees it end instead of waiting for the file.
TEST_F(PeerSessionTest, AControlMessageTheChannelRefusesEndsTheConnection)
{
    writeShared(QStringLiteral("a.txt"), "alpha");
    connect();
    hostChannel.refuseTexts = true;
    Q_EMIT hostChannel.textReceived(requestText(host->files().first().id()));
    // That guest is gone; the share waits for the next one.
    ASSERT_TRUE(
        waitUntil([&] { return host->state() == InternetConnectionState::WaitingForPeer; }));
    EXPECT_EQ(hostChannel.state(), DataChannelState::Closed);
    EXPECT_EQ(host->guests().first().state, InternetGuestState::Gone);
    EXPECT_TRUE(waitUntil([&] { return guest->state() == InternetConnectionState::Disconnected; }));
}

} // namespace

namespace {

// The guest's channel goes down in the middle of a file; a new connection opens on both
// sides: the guest asks for the rest with the bytes it holds, the host sends only that, and
// the file is whole. The host lists the guest once, back again.
TEST_F(PeerSessionTest, ADownloadCutByALostChannelContinuesOnTheNextOne)
{
    const QByteArray bytes = patterned(12 * 1024 * 1024 + 777, 21);
    writeShared(QStringLiteral("big.bin"), bytes);
    connect();
    hostChannel.buffered = 9 * 1024 * 1024;
    qint64 received = 0;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed,
        [&](const InternetDownloadProgress &p) { received = p.receivedBytes; });
    auto result = startTask(guest->download(guest->files().first()));
    // Flow control holds the host after its first mebibytes.
    ASSERT_TRUE(waitUntil([&] { return hostChannel.bufferedQueries > 0 && received > 0; }));

    FakeDataChannel nextHostChannel;
    FakeDataChannel nextGuestChannel;
    guestChannel.setState(DataChannelState::Closed);
    hostChannel.setState(DataChannelState::Closed);
    ASSERT_TRUE(waitUntil([&] { return host->connectedGuestCount() == 0; }));
    EXPECT_EQ(guest->state(), InternetConnectionState::Disconnected);
    EXPECT_FALSE(result->done);
    // Progress is reported from the event loop: what had arrived is known once it ran.
    QTest::qWait(50);
    const qint64 heldAtCut = received;

    host->addPeerConnection(std::make_unique<FakePeerConnection>());
    host->attachChannel(&nextHostChannel);
    guest->addPeerConnection(std::make_unique<FakePeerConnection>());
    guest->attachChannel(&nextGuestChannel);
    FakeDataChannel::link(nextHostChannel, nextGuestChannel);
    nextHostChannel.setState(DataChannelState::Open);
    nextGuestChannel.setState(DataChannelState::Open);

    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    ASSERT_FALSE(result->error) << stateErrorText(result->error).toStdString();
    QFile file(result->value->path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);

    const auto firstText = [](const FakeDataChannel &channel, const char *type) {
        for (const QString &text : channel.sentTexts()) {
            if (text.contains(QStringLiteral("\"type\":\"%1\"").arg(QLatin1String(type))))
                return QJsonDocument::fromJson(text.toUtf8()).object();
        }
        return QJsonObject();
    };
    const QJsonObject asked = firstText(nextGuestChannel, "requestFile");
    EXPECT_EQ(asked.value("offset").toInteger(), heldAtCut);
    EXPECT_EQ(firstText(nextHostChannel, "fileStart").value("offset").toInteger(), heldAtCut);
    qint64 resent = 0;
    for (const auto &message : nextHostChannel.sent) {
        if (!message.text)
            resent += message.bytes.size() - 1 - quint8(message.bytes[0]);
    }
    EXPECT_EQ(resent, bytes.size() - heldAtCut);
    ASSERT_TRUE(waitUntil([&] { return host->connectedGuestCount() == 1; }));
    ASSERT_EQ(host->guests().size(), 1);
    EXPECT_EQ(host->guests().first().state, InternetGuestState::Connected);
    // Every byte the host sent this guest, over both channels.
    ASSERT_TRUE(waitUntil([&] { return host->guests().first().filesCompleted == 1; }));
    qint64 firstChannel = 0;
    for (const auto &message : hostChannel.sent) {
        if (!message.text)
            firstChannel += message.bytes.size() - 1 - quint8(message.bytes[0]);
    }
    EXPECT_EQ(host->guests().first().bytesSent, firstChannel + resent);
}

// A file asked for in parts, the last part first: the host's guest list shows what was sent of
// the file (not where the part that reported last has got to), and counts the file once its
// parts make it whole.
TEST_F(PeerSessionTest, AFileSentInPartsShowsWhatWasSentOfIt)
{
    constexpr qint64 partBytes = 1024 * 1024;
    writeShared(QStringLiteral("parts.bin"), patterned(3 * partBytes, 23));
    connect();
    const QString id = hostFile(QStringLiteral("parts.bin")).id();
    const auto partsEnded = [&] {
        return std::count_if(hostChannel.sent.begin(), hostChannel.sent.end(),
            [](const auto &m) { return m.text && m.bytes.contains(R"("type":"fileEnd")"); });
    };
    const auto askPart = [&](qint64 offset, qint64 length) {
        const auto before = partsEnded();
        Q_EMIT hostChannel.textReceived(
            QStringLiteral(R"({"type":"requestFile","id":"%1","offset":%2,"length":%3})")
                .arg(id)
                .arg(offset)
                .arg(length));
        return waitUntil([&] { return partsEnded() == before + 1; });
    };

    ASSERT_TRUE(askPart(2 * partBytes, partBytes));
    InternetGuest shown = host->guests().first();
    EXPECT_EQ(shown.fileName, QStringLiteral("parts.bin"));
    EXPECT_EQ(shown.fileSentBytes, partBytes);
    EXPECT_EQ(shown.fileSize, 3 * partBytes);
    EXPECT_EQ(shown.filesCompleted, 0);

    ASSERT_TRUE(askPart(0, partBytes));
    shown = host->guests().first();
    EXPECT_EQ(shown.fileSentBytes, 2 * partBytes);
    EXPECT_EQ(shown.filesCompleted, 0);

    ASSERT_TRUE(askPart(partBytes, partBytes));
    shown = host->guests().first();
    EXPECT_EQ(shown.filesCompleted, 1);
    EXPECT_TRUE(shown.fileName.isEmpty());
    EXPECT_EQ(shown.bytesSent, 3 * partBytes);
}

// A host of the first protocol answers the resumed request from the start: the guest drops
// what it held and the file is still whole.
TEST_F(PeerSessionTest, AFileStartWithoutOffsetStartsTheFileOver)
{
    const QByteArray bytes = patterned(300000, 22);
    writeShared(QStringLiteral("a.bin"), bytes);
    connect();
    const InternetSharedFile file = guest->files().first();
    // This test plays the host: what the guest sends goes nowhere.
    FakeDataChannel::link(guestChannel, guestChannel);
    auto result = startTask(guest->download(file));
    const auto frame = [&](qint64 from, qint64 length) {
        QByteArray message(1, char(file.id().size()));
        message += file.id().toUtf8() + bytes.mid(from, length);
        return message;
    };
    const QString start = QStringLiteral(R"({"type":"fileStart","id":"%1","size":%2})")
                              .arg(file.id())
                              .arg(bytes.size());
    Q_EMIT guestChannel.textReceived(start);
    Q_EMIT guestChannel.binaryReceived(frame(0, 1000));
    Q_EMIT guestChannel.textReceived(start);
    Q_EMIT guestChannel.binaryReceived(frame(0, bytes.size()));
    Q_EMIT guestChannel.textReceived(
        QStringLiteral(R"({"type":"fileEnd","id":"%1"})").arg(file.id()));
    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    ASSERT_FALSE(result->error) << stateErrorText(result->error).toStdString();
    QFile received(result->value->path);
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), bytes);
}

} // namespace

namespace {

// A guest of the first protocol version sends no heartbeat: it is judged by its channel alone,
// so idle for longer than the silence limit it stays connected, and its next request is served.
TEST_F(PeerSessionTest, AGuestWithoutHeartbeatsIsNotDroppedWhileIdle)
{
    writeShared(QStringLiteral("a.txt"), "alpha");
    InternetShareSource source = awaitTask(
        InternetShareSource::fromSelection(ShareSelection::fromOriginalFolder(shareDir.path())));
    host = std::make_unique<InternetPeerSession>(testToken(), true,
        QDateTime::currentDateTimeUtc().addSecs(3600), std::make_unique<FakePeerConnection>(),
        InternetRecordCleanup {}, source);
    host->publishFiles(source.files());
    host->attachChannel(&hostChannel);
    hostChannel.setState(DataChannelState::Open);
    Q_EMIT hostChannel.textReceived(QString::fromLatin1(PeerMessages::readyText));

    QTest::qWait(std::chrono::milliseconds(PeerMessages::silenceLimit).count() * 3 / 2);
    EXPECT_EQ(host->state(), InternetConnectionState::Connected);
    EXPECT_EQ(hostChannel.state(), DataChannelState::Open);
    ASSERT_EQ(host->guests().size(), 1);
    EXPECT_EQ(host->guests().first().state, InternetGuestState::Connected);

    const QString id = host->files().first().id();
    Q_EMIT hostChannel.textReceived(requestText(id));
    EXPECT_TRUE(waitUntil([&] { return !framesSentFor(id).isEmpty(); }));
}

} // namespace
