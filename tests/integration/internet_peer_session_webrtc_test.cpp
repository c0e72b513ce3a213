/*
 * Runs a host and a guest InternetPeerSession in one process over real WebRTC connections and
 * checks that files reach the guest unchanged. Each suite first writes patterned files into a
 * shared folder and keeps their SHA-256 hashes. The fixture then joins two peers, passes offer,
 * answer and candidates between them, and waits for the guest to hold the whole file list. The
 * tests download from there while pausing, closing, dropping the guest or killing one of several
 * parallel lanes, and compare hashes at the end. Progress and lane counts come in through signals,
 * so they only move while a wait lets the event loop run.
 */
#include "domain/errors.h"
#include "fakes/task_waiter.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "services/internet/internet_peer_session.h"
#include "support/partial_downloads.h"
#include "support/state_error_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstdio>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
// The odd remainders in these sizes keep the files from ending on a block boundary, so a short
// last piece is always part of the transfer.
constexpr qint64 largeFileSize = 256 * mebibyte + 4321;
constexpr qint64 lanesFileSize = 300 * mebibyte + 777;
// Large enough that a guest asks for lanes, small enough to move fast over one connection.
constexpr qint64 mediumFileSize = 48 * mebibyte + 99;

// Host and guest are both built from this one token, so they belong to the same session.
InternetJoinToken testToken()
{
    return InternetJoinToken(QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB"), QByteArray(32, 's'));
}

// Writes size bytes of a pattern that differs per block and returns its SHA-256.
QByteArray writePatterned(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // Hashing each piece as it is written gives the expected value without reading the file back.
    // With size 0 the loop never runs, and the result is the hash of no data.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(mebibyte, Qt::Uninitialized);
    // written moves on by a whole block even when the last piece is shorter, which is what ends
    // the loop. For 48 MiB + 99 bytes there are 49 passes, and in the last one size - written is
    // 99, so only 99 bytes go out.
    for (qint64 written = 0, index = 0; written < size; written += block.size(), ++index) {
        // Every 8-byte word depends on both its block index and its offset, so swapped, repeated
        // or misplaced blocks change the hash. Block 0 holds 0, 8, 16 and so on; the
        // multiplication for later blocks wraps, which is well defined for unsigned values.
        for (qsizetype i = 0; i < block.size(); i += 8)
            qToLittleEndian<quint64>(
                quint64(index) * 0x9E3779B97F4A7C15ull + quint64(i), block.data() + i);
        const QByteArray piece
            = block.left(qsizetype(std::min<qint64>(block.size(), size - written)));
        file.write(piece);
        hash.addData(piece);
    }
    return hash.result();
}

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads from the device up to its end, so a file of several hundred MiB is never held in
    // memory as a whole.
    hash.addData(&file);
    return hash.result();
}

// A host sharing a folder and a guest, each with a real webrtcbin peer on 127.0.0.1, their
// descriptions and candidates handed over directly.
class PeerSessionWebRtcTest : public ::testing::Test
{
protected:
    // Derived fixtures use these same two statics. That works because suites run one after another
    // and TearDownTestSuite resets both before the next suite calls share().
    static inline QTemporaryDir *shareDir = nullptr;
    static inline QHash<QString, QByteArray> hashes;
    // Declared before the sessions, so it is destroyed after them and the guest's download folder
    // outlasts the guest.
    QTemporaryDir cacheDir;
    // Plain pointers to connections that the sessions own. guestPeer must not be used once guest
    // has been reset.
    PeerConnection *hostPeer = nullptr;
    PeerConnection *guestPeer = nullptr;
    std::unique_ptr<InternetPeerSession> host;
    std::unique_ptr<InternetPeerSession> guest;
    // Lanes, as a derived fixture sets them before the sessions meet: whether the two sides
    // can make further connections, and how many each allows.
    bool lanesPossible = false;
    // SetUp hands these limits to the sessions, so a derived fixture has to change them in its
    // constructor, which runs before SetUp.
    int hostLanes = InternetPeerSession::maxLanes;
    int guestLanes = InternetPeerSession::automaticLanes;
    // The guest's lane connections, in the order they were made.
    QList<QPointer<PeerConnection>> guestLaneConnections;

    static void SetUpTestSuite()
    {
        share({{QStringLiteral("large.bin"), largeFileSize},
            {QStringLiteral("docs/notes.txt"), 777777}, {QStringLiteral("empty.txt"), 0}});
    }

    // A new shared folder holding these files (relative path, size), their hashes kept.
    static void share(const QList<std::pair<QString, qint64>> &files)
    {
        // Created here and deleted in TearDownTestSuite, so the large files exist only while their
        // suite runs.
        shareDir = new QTemporaryDir;
        for (const auto &[path, size] : files)
            hashes.insert(path, writePatterned(shareDir->filePath(path), size));
    }

    static void TearDownTestSuite()
    {
        delete shareDir;
        shareDir = nullptr;
        // SetUp compares the guest's file count with hashes.size(), so entries left over from an
        // earlier suite would make that wait fail.
        hashes.clear();
    }

    void SetUp() override
    {
        ASSERT_FALSE(initializeMediaFramework().has_value());
        const PeerConnectionConfiguration loopback {{}, {QStringLiteral("127.0.0.1")}};
        auto hostConnection = createGstPeerConnection(loopback);
        auto guestConnection = createGstPeerConnection(loopback);
        // Taken before the unique_ptrs are moved into the sessions; afterwards get() would return
        // null.
        hostPeer = hostConnection.get();
        guestPeer = guestConnection.get();
        InternetShareSource source = awaitTask(InternetShareSource::fromSelection(
            ShareSelection::fromOriginalFolder(shareDir->path())));
        // One hour is well beyond the waits of any test here; the longest set of explicit limits
        // adds up to 120 + 60 + 300 = 480 seconds.
        const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        // Only the host gets a source to share. The guest gets std::nullopt in its place and a
        // folder to download into.
        host = std::make_unique<InternetPeerSession>(testToken(), true, expiresAt,
            std::move(hostConnection), InternetRecordCleanup {}, source);
        host->publishFiles(source.files());
        guest = std::make_unique<InternetPeerSession>(testToken(), false, expiresAt,
            std::move(guestConnection), InternetRecordCleanup {}, std::nullopt, cacheDir.path());
        host->setLaneLimit(hostLanes);
        guest->setLaneLimit(guestLanes);
        if (lanesPossible) {
            host->setLaneConnectionFactory(
                [loopback]() -> QCoro::Task<std::unique_ptr<PeerConnection>> {
                    co_return createGstPeerConnection(loopback);
                });
            guest->setLaneConnectionFactory(
                [this, loopback]() -> QCoro::Task<std::unique_ptr<PeerConnection>> {
                    auto connection = createGstPeerConnection(loopback);
                    // Recorded before ownership passes to the caller. A QPointer turns null when
                    // its connection is destroyed, but its entry stays, so the list's size counts
                    // every lane connection ever made.
                    guestLaneConnections.append(connection.get());
                    co_return connection;
                });
        }

        // Connected before the offer is made, so no candidate is missed. The receiving peer is the
        // context object, so the connection ends when that peer is destroyed.
        QObject::connect(hostPeer, &PeerConnection::iceCandidateFound, guestPeer,
            [this](const IceCandidate &c) { guestPeer->addIceCandidate(c); });
        QObject::connect(guestPeer, &PeerConnection::iceCandidateFound, hostPeer,
            [this](const IceCandidate &c) { hostPeer->addIceCandidate(c); });
        QObject::connect(guestPeer, &PeerConnection::dataChannelAnnounced, guest.get(),
            &InternetPeerSession::attachChannel);

        // The channel has to exist before createOffer(), since a WebRTC offer describes data
        // transport only if a channel was already created. The guest makes none itself and
        // attaches the one announced to it.
        host->attachChannel(hostPeer->createDataChannel(QStringLiteral("taviloshare-control-v1")));
        // The closure is a temporary that lives until this statement ends, so the coroutine can
        // reach this through it only while awaitTask is running.
        awaitTask([this]() -> QCoro::Task<> {
            const SessionDescription offer = co_await hostPeer->createOffer();
            co_await hostPeer->setLocalDescription(offer);
            co_await guestPeer->setRemoteDescription(offer);
            const SessionDescription answer = co_await guestPeer->createAnswer();
            co_await guestPeer->setLocalDescription(answer);
            co_await hostPeer->setRemoteDescription(answer);
        }());
        // The file list travels over the new channel, so its full arrival also proves that the
        // channel works. A failure here is fatal, and the test body is then skipped.
        ASSERT_TRUE(waitUntil([&] { return guest->files().size() == hashes.size(); }));
        EXPECT_EQ(guest->state(), InternetConnectionState::Connected);
    }

    InternetSharedFile guestFile(const QString &relativePath) const
    {
        for (const InternetSharedFile &file : guest->files()) {
            if (file.relativePath() == relativePath)
                return file;
        }
        throw std::logic_error("not in the manifest");
    }
};

TEST_F(PeerSessionWebRtcTest, TransfersTheCatalogueByteExactlyWithPauseAndResume)
{
    qint64 largeReceived = 0;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed,
        [&](const InternetDownloadProgress &p) {
            // All files download at once and share this signal, so progress is filtered by id.
            if (p.id == guestFile(QStringLiteral("large.bin")).id())
                largeReceived = p.receivedBytes;
        });
    QElapsedTimer clock;
    clock.start();
    QHash<QString, std::shared_ptr<TaskOutcome<InternetDownloadedFile>>> results;
    for (const InternetSharedFile &file : guest->files())
        results.insert(file.relativePath(), startTask(guest->download(file)));

    const InternetSharedFile large = guestFile(QStringLiteral("large.bin"));
    ASSERT_TRUE(waitUntil([&] { return largeReceived > 20 * mebibyte; }, 120s));
    guest->pauseDownload(large);
    qint64 settled = -1;
    // Frames already on their way may still arrive after the pause, so this samples a second apart
    // until two readings match. Readings of 25 and 27 MiB mean another round; 27 and 27 end it
    // with settled at 27 MiB.
    ASSERT_TRUE(waitUntil(
        [&] {
            const qint64 before = largeReceived;
            QTest::qWait(1000);
            settled = largeReceived;
            return before == settled;
        },
        60s));
    QTest::qWait(1000);
    EXPECT_EQ(largeReceived, settled) << "frames kept coming while paused";
    // Without this check, a file that had finished before the pause took hold would also look
    // settled.
    EXPECT_LT(settled, largeFileSize);
    guest->resumeDownload(large);

    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(
                results.begin(), results.end(), [](const auto &result) { return result->done; });
        },
        300s));
    // The time includes the deliberate pause of at least two seconds, so it is not a plain
    // throughput figure.
    std::printf("catalogue of %lld bytes in %lld ms\n", largeFileSize + 777777, clock.elapsed());
    for (auto it = results.begin(); it != results.end(); ++it) {
        // Fatal, because the next check reads value, which a failed download does not provide.
        ASSERT_FALSE(it.value()->error) << it.key().toStdString();
        EXPECT_EQ(fileHash(it.value()->value->path), hashes.value(it.key()))
            << it.key().toStdString();
    }
    EXPECT_EQ(results.value(QStringLiteral("large.bin"))->value->size, largeFileSize);

    QElapsedTimer teardown;
    teardown.start();
    awaitTask(host->close());
    std::printf("host closed in %lld ms\n", teardown.elapsed());
    EXPECT_TRUE(waitUntil([&] { return guest->state() == InternetConnectionState::Closed; }));
}

TEST_F(PeerSessionWebRtcTest, ClosingWhileFramesAreInFlightEndsBothSides)
{
    qint64 received = 0;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed,
        [&](const InternetDownloadProgress &p) { received = p.receivedBytes; });
    auto result = startTask(guest->download(guestFile(QStringLiteral("large.bin"))));
    // Over 10 MiB of about 256 have arrived, so most of the file is still to come when the host
    // closes.
    ASSERT_TRUE(waitUntil([&] { return received > 10 * mebibyte; }, 60s));

    QElapsedTimer teardown;
    teardown.start();
    awaitTask(host->close(), 20s);
    std::printf("host closed with frames in flight in %lld ms\n", teardown.elapsed());
    EXPECT_EQ(host->state(), InternetConnectionState::Closed);
    // The guest's pending download must end with an error instead of hanging when the other side
    // closes.
    ASSERT_TRUE(waitUntil([&] { return result->done; }, 20s));
    EXPECT_EQ(stateErrorText(result->error), QStringLiteral("The session was closed."));
    EXPECT_EQ(guest->state(), InternetConnectionState::Closed);
    EXPECT_TRUE(waitUntil([&] { return partialDownloadsIn(cacheDir.path()).isEmpty(); }, 5s));
}

// The guest disappears mid-transfer without closing: its heartbeat stops, the host counts it
// gone long before the connection's own checks would and waits for the next guest.
TEST_F(PeerSessionWebRtcTest, AVanishedGuestIsGoneWithinSeconds)
{
    qint64 received = 0;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed,
        [&](const InternetDownloadProgress &p) { received = p.receivedBytes; });
    startTask(guest->download(guestFile(QStringLiteral("large.bin"))));
    ASSERT_TRUE(waitUntil([&] { return received > 5 * mebibyte; }, 60s));
    ASSERT_EQ(host->guests().size(), 1);
    QElapsedTimer gone;
    gone.start();
    guest.reset();
    // Four seconds of silence, checked once a second; the rest is slack for a loaded machine.
    ASSERT_TRUE(
        waitUntil([&] { return host->guests().first().state == InternetGuestState::Gone; }, 15s));
    std::printf("vanished guest counted gone after %lld ms\n", gone.elapsed());
    EXPECT_EQ(host->state(), InternetConnectionState::WaitingForPeer);
    EXPECT_EQ(host->connectedGuestCount(), 0);
    QElapsedTimer teardown;
    teardown.start();
    awaitTask(host->close(), 20s);
    std::printf("host closed after its guest vanished in %lld ms\n", teardown.elapsed());
    EXPECT_EQ(host->state(), InternetConnectionState::Closed);
}

} // namespace

namespace {

// Both sides make further connections; the guest uses four.
class PeerSessionLanesTest : public PeerSessionWebRtcTest
{
protected:
    // gtest constructs the fixture before it calls SetUp, so these values are in place when the
    // sessions are created.
    PeerSessionLanesTest()
    {
        lanesPossible = true;
        guestLanes = 4;
    }

    // The one file it moves: the suite's others would only cost disk time on a busy machine.
    static void SetUpTestSuite() { share({{QStringLiteral("lanes.bin"), lanesFileSize}}); }
};

// The file is spread over four lanes; one of them is killed part-way, its parts go to the
// others and the file still arrives byte-exact.
TEST_F(PeerSessionLanesTest, AFileOverFourLanesSurvivesALaneKilledPartWay)
{
    const InternetSharedFile file = guestFile(QStringLiteral("lanes.bin"));
    qint64 received = 0;
    QObject::connect(guest.get(), &InternetPeerSession::downloadProgressed, guest.get(),
        [&](const InternetDownloadProgress &progress) { received = progress.receivedBytes; });
    int mostLanes = 0;
    // Keeps the peak, because the count may drop when a lane is killed later on.
    QObject::connect(guest.get(), &InternetPeerSession::lanesChanged, guest.get(),
        [&](int lanes) { mostLanes = std::max(mostLanes, lanes); });
    // What the host's list of guests shows.
    int mostShown = 0;
    QObject::connect(host.get(), &InternetPeerSession::guestsChanged, host.get(),
        [&](const QList<InternetGuest> &guests) {
            for (const InternetGuest &shown : guests)
                mostShown = std::max(mostShown, shown.lanes);
        });
    auto result = startTask(guest->download(file));

    // A download that ends early also stops this wait and the next, so the check on done below
    // reports it at once instead of after a timeout.
    ASSERT_TRUE(waitUntil([&] { return guest->laneCount() == 4 || result->done; }, 60s));
    // Three tenths of 314573577 bytes is 94372073, about 90 MiB, which leaves some 210 MiB to move
    // after the kill.
    ASSERT_TRUE(
        waitUntil([&] { return received >= lanesFileSize * 3 / 10 || result->done; }, 120s));
    ASSERT_FALSE(result->done) << "finished before a lane could be killed";
    ASSERT_FALSE(guestLaneConnections.isEmpty());
    // The list holds only connections made by the lane factory, so this closes an additional lane
    // and never the first connection.
    const QPointer<PeerConnection> killed = guestLaneConnections.first();
    ASSERT_TRUE(killed);
    awaitTask(killed->close());
    // Read after close() has finished, so the later comparison with the file size shows that data
    // was still missing once the lane was gone.
    const qint64 receivedAtKill = received;

    ASSERT_TRUE(waitUntil([&] { return result->done; }, 240s));
    ASSERT_FALSE(result->error) << stateErrorText(result->error).toStdString();
    EXPECT_EQ(fileHash(result->value->path), hashes.value(QStringLiteral("lanes.bin")));
    EXPECT_EQ(mostLanes, 4);
    EXPECT_EQ(mostShown, 4);
    EXPECT_EQ(host->guests().first().filesCompleted, 1);
    EXPECT_LT(receivedAtKill, lanesFileSize);
    // The guest asked for a lane again to stay at four.
    EXPECT_GE(guestLaneConnections.size(), 4);
    QFile::remove(result->value->path);
}

// Lanes need both sides: a host that allows none, one that cannot make them, and a guest that
// wants none all move the file over the first connection alone.
struct OneLaneCase
{
    const char *name;
    bool lanesPossible;
    int hostLanes;
    int guestLanes;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of OneLaneCase.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const OneLaneCase &oneLane, std::ostream *out)
{
    *out << oneLane.name;
}

class PeerSessionOneLaneTest : public PeerSessionWebRtcTest,
                               public ::testing::WithParamInterface<OneLaneCase>
{
protected:
    PeerSessionOneLaneTest()
    {
        lanesPossible = GetParam().lanesPossible;
        hostLanes = GetParam().hostLanes;
        guestLanes = GetParam().guestLanes;
    }

    static void SetUpTestSuite() { share({{QStringLiteral("medium.bin"), mediumFileSize}}); }
};

TEST_P(PeerSessionOneLaneTest, TheFileArrivesOverTheFirstConnection)
{
    const InternetSharedFile file = guestFile(QStringLiteral("medium.bin"));
    // Starts at one, so a run in which lanesChanged is never emitted passes as well.
    int mostLanes = 1;
    QObject::connect(guest.get(), &InternetPeerSession::lanesChanged, guest.get(),
        [&](int lanes) { mostLanes = std::max(mostLanes, lanes); });
    auto result = startTask(guest->download(file));
    ASSERT_TRUE(waitUntil([&] { return result->done; }, 240s));
    ASSERT_FALSE(result->error) << stateErrorText(result->error).toStdString();
    EXPECT_EQ(fileHash(result->value->path), hashes.value(QStringLiteral("medium.bin")));
    EXPECT_EQ(mostLanes, 1);
    QFile::remove(result->value->path);
}

// Each case takes away one condition and leaves the others able to give more lanes. In the first,
// the host's limit of 1 must win over the guest's 4. The second leaves both sides without a lane
// factory, as lanesPossible covers the two together. In the third, the guest's own limit is 1. The
// names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Peers, PeerSessionOneLaneTest,
    ::testing::Values(OneLaneCase {"hostAllowsOne", true, 1, 4},
        OneLaneCase {"hostCannotMakeLanes", false, InternetPeerSession::maxLanes, 4},
        OneLaneCase {"guestWantsOne", true, InternetPeerSession::maxLanes, 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
