/*
 * Runs pairs of GStreamer peer connections inside one process and checks negotiation, data
 * transfer, errors and teardown. PeerPair passes each side's ICE candidates to the other,
 * negotiate() carries out the offer and answer exchange, and bothOpen() tells when the data
 * channels can be used. Negotiation ends before the channels open, so tests wait for that
 * separately. The teardown tests drop or close connections at awkward moments, and some compare
 * the threads, descriptors and sockets listed under /proc before and after.
 */
#include "fakes/task_waiter.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <cstdio>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// ICE on this machine's loopback only, and no STUN: the tests talk to nothing else.
PeerConnectionConfiguration loopbackConfiguration()
{
    return {{}, {QStringLiteral("127.0.0.1")}};
}

// Two peers in this process, their candidates handed straight to each other.
struct PeerPair
{
    std::unique_ptr<PeerConnection> offerer = createGstPeerConnection(loopbackConfiguration());
    std::unique_ptr<PeerConnection> answerer = createGstPeerConnection(loopbackConfiguration());
    // Both channel pointers start null and are never deleted by the pair. negotiate() or the test
    // sets the offerer's, and the announcement signal sets the answerer's.
    DataChannel *offererChannel = nullptr;
    DataChannel *answererChannel = nullptr;

    // The handlers capture this, so a pair must stay where it was built; a moved one would leave
    // them pointing at the old object.
    PeerPair()
    {
        // The receiving peer is the context object, so Qt drops the handler when that peer is
        // destroyed. Without this, a candidate found after answerer.reset() would be passed
        // through a null pointer.
        QObject::connect(offerer.get(), &PeerConnection::iceCandidateFound, answerer.get(),
            [this](const IceCandidate &c) { answerer->addIceCandidate(c); });
        QObject::connect(answerer.get(), &PeerConnection::iceCandidateFound, offerer.get(),
            [this](const IceCandidate &c) { offerer->addIceCandidate(c); });
        QObject::connect(answerer.get(), &PeerConnection::dataChannelAnnounced, answerer.get(),
            [this](DataChannel *channel) { answererChannel = channel; });
    }

    QCoro::Task<> negotiate()
    {
        // The channel has to exist before the offer is created, or the offer would have no data
        // section to negotiate.
        offererChannel = offerer->createDataChannel(QStringLiteral("taviloshare-control-v1"));
        const SessionDescription offer = co_await offerer->createOffer();
        // Setting the local description starts candidate gathering, so candidates can reach the
        // answerer before it has the offer.
        co_await offerer->setLocalDescription(offer);
        co_await answerer->setRemoteDescription(offer);
        const SessionDescription answer = co_await answerer->createAnswer();
        co_await answerer->setLocalDescription(answer);
        co_await offerer->setRemoteDescription(answer);
    }

    bool bothOpen() const
    {
        return offererChannel && answererChannel
            && offererChannel->state() == DataChannelState::Open
            && answererChannel->state() == DataChannelState::Open;
    }
};

// Entries in this folder are links, and those of sockets and pipes point to no real path.
// QDir::System is what makes Qt list them. The descriptor used for the listing may be counted too,
// but equally on each call.
int openFileDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

class WebRtcPeerConnectionTest : public ::testing::Test
{
protected:
    // The optional holds a value when initialisation failed, so an empty one means success.
    void SetUp() override { ASSERT_FALSE(initializeMediaFramework().has_value()); }
};

TEST_F(WebRtcPeerConnectionTest, OpensTheChannelAndCarriesTextAndBinaryInOrder)
{
    PeerPair pair;
    QElapsedTimer clock;
    clock.start();
    awaitTask(pair.negotiate());
    ASSERT_TRUE(waitUntil([&] { return pair.bothOpen(); }));
    std::printf("channel open %lld ms after the offer was started\n", clock.elapsed());
    // The connection state is waited for separately, as it need not change at the same moment as
    // the channel state.
    EXPECT_TRUE(waitUntil([&] {
        return pair.offerer->connectionState() == PeerConnectionState::Connected
            && pair.answerer->connectionState() == PeerConnectionState::Connected;
    }));
    EXPECT_EQ(pair.answererChannel->label(), QStringLiteral("taviloshare-control-v1"));

    // The offerer's candidate carries its media identifier from the local description.
    QSignalSpy candidates(pair.offerer.get(), &PeerConnection::iceCandidateFound);

    QStringList texts;
    QList<QByteArray> frames;
    QObject::connect(pair.answererChannel, &DataChannel::textReceived,
        [&](const QString &text) { texts.append(text); });
    QObject::connect(pair.answererChannel, &DataChannel::binaryReceived,
        [&](const QByteArray &data) { frames.append(data); });
    constexpr int frameCount = 200;
    // Just below the 65,536-byte message limit; 200 such frames make about 12 MB. Each is filled
    // with its own index, and 0 to 199 all differ as single bytes, so a lost, repeated or swapped
    // frame is seen at its position.
    constexpr int frameSize = 61443;
    pair.offererChannel->sendText(QStringLiteral("first"));
    for (int i = 0; i < frameCount; ++i)
        awaitTask(pair.offererChannel->sendBinary(QByteArray(frameSize, char(i))));
    pair.offererChannel->sendText(QStringLiteral("last ✓"));
    // The closing text was sent after the last frame. On an ordered channel its arrival means all
    // frames have arrived, so their count is checked without another wait.
    ASSERT_TRUE(waitUntil([&] { return texts.size() == 2; }));
    ASSERT_EQ(frames.size(), frameCount);
    for (int i = 0; i < frameCount; ++i)
        ASSERT_EQ(frames[i], QByteArray(frameSize, char(i))) << i;
    EXPECT_EQ(texts, (QStringList {QStringLiteral("first"), QStringLiteral("last ✓")}));

    // The stack refuses messages over its 64 KiB limit, and the channel stays open.
    EXPECT_THROW(
        awaitTask(pair.offererChannel->sendBinary(QByteArray(65537, 'x'))), std::runtime_error);
    EXPECT_EQ(pair.offererChannel->state(), DataChannelState::Open);

    QElapsedTimer teardown;
    teardown.start();
    awaitTask(pair.offererChannel->close());
    awaitTask(pair.offerer->close());
    std::printf("offerer closed in %lld ms\n", teardown.elapsed());
    // Checked without waiting: the closed state must be reached by the time close() finishes. The
    // other side has to learn of it from its peer and so gets up to five seconds.
    EXPECT_EQ(pair.offerer->connectionState(), PeerConnectionState::Closed);
    EXPECT_TRUE(
        waitUntil([&] { return pair.answererChannel->state() == DataChannelState::Closed; }, 5s));
}

TEST_F(WebRtcPeerConnectionTest, CandidatesBeforeTheRemoteDescriptionAreHeld)
{
    PeerPair pair;
    QList<IceCandidate> early;
    // Cuts the pair's forwarding of the offerer's candidates, which are only collected from here
    // on. The answerer's candidates still go straight to the offerer.
    QObject::disconnect(pair.offerer.get(), &PeerConnection::iceCandidateFound, nullptr, nullptr);
    QObject::connect(pair.offerer.get(), &PeerConnection::iceCandidateFound,
        [&](const IceCandidate &c) { early.append(c); });
    pair.offererChannel = pair.offerer->createDataChannel(QStringLiteral("c"));
    const SessionDescription offer = awaitTask(pair.offerer->createOffer());
    awaitTask(pair.offerer->setLocalDescription(offer));
    ASSERT_TRUE(waitUntil([&] { return !early.isEmpty(); }, 10s));
    // Gives gathering a little longer, so that more than the first candidate may be tried.
    QTest::qWait(200);
    for (const IceCandidate &candidate : early) {
        EXPECT_TRUE(candidate.candidate.startsWith(QLatin1String("candidate:")))
            << candidate.candidate.toStdString();
        EXPECT_EQ(candidate.sdpMid, QStringLiteral("application0"));
        EXPECT_EQ(candidate.sdpMLineIndex, 0);
        // Only the media identifier, as a browser may send it, and before the answerer knows
        // the offer.
        pair.answerer->addIceCandidate({candidate.candidate, candidate.sdpMid, std::nullopt});
    }
    // Only now can the answerer tell which section the candidates belong to, so it must have kept
    // them until this point.
    awaitTask(pair.answerer->setRemoteDescription(offer));
    const SessionDescription answer = awaitTask(pair.answerer->createAnswer());
    EXPECT_EQ(answer.type, QStringLiteral("answer"));
    awaitTask(pair.answerer->setLocalDescription(answer));
    awaitTask(pair.offerer->setRemoteDescription(answer));
    EXPECT_TRUE(waitUntil([&] { return pair.bothOpen(); }, 15s));
}

TEST_F(WebRtcPeerConnectionTest, ABadDescriptionFailsTheCall)
{
    // Two failures at different depths: text that is no session description at all, then a valid
    // description under the wrong type.
    PeerPair pair;
    EXPECT_THROW(awaitTask(pair.answerer->setRemoteDescription(
                     {QStringLiteral("offer"), QStringLiteral("not a description")})),
        std::runtime_error);
    // An answer without an offer is refused by the stack itself.
    pair.offerer->createDataChannel(QStringLiteral("c"));
    // The text comes from a real offer, so the refusal cannot be put down to a malformed
    // description.
    const SessionDescription offer = awaitTask(pair.offerer->createOffer());
    EXPECT_THROW(
        awaitTask(pair.answerer->setRemoteDescription({QStringLiteral("answer"), offer.sdp})),
        std::runtime_error);
}

TEST_F(WebRtcPeerConnectionTest, RepeatedSessionsLeakNoSockets)
{
    constexpr int sessions = 8;
    int baseline = -1;
    for (int i = 0; i < sessions; ++i) {
        PeerPair pair;
        awaitTask(pair.negotiate());
        ASSERT_TRUE(waitUntil([&] { return pair.bothOpen(); }));
        awaitTask(pair.offererChannel->close());
        awaitTask(pair.offerer->close());
        awaitTask(pair.answerer->close());
        // Measured after the first session, which loads plugins and warms caches.
        if (i == 0)
            baseline = openFileDescriptors();
    }
    QTest::qWait(100);
    // Two descriptors of slack cover ordinary variation. A leak of one per session would add seven
    // over the remaining sessions and fail.
    EXPECT_LE(openFileDescriptors(), baseline + 2);
}

struct ProcessResources
{
    int threads = 0;
    int descriptors = 0;
    int sockets = 0;
};

ProcessResources processResources()
{
    ProcessResources resources;
    // Linux keeps one directory per thread here, so the number of entries is the number of
    // threads.
    resources.threads = int(QDir(QStringLiteral("/proc/self/task"))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        ++resources.descriptors;
        // A socket's link reads like socket:[12345]. Qt may return it as an absolute path with a
        // folder in front, so the first test looks for the text anywhere.
        if (fd.symLinkTarget().contains(QLatin1String("socket:"))
            || QFile::symLinkTarget(fd.filePath()).startsWith(QLatin1String("socket:")))
            ++resources.sockets;
    }
    return resources;
}

// Sends frames until told to stop or the channel refuses, without waiting for the peer.
QCoro::Task<> keepSending(DataChannel *channel, const bool &stop)
{
    // Caps the run at about 1.2 GB if neither the flag nor an error ends it. The flag is held by
    // reference, so it must outlive this coroutine, and it is read only between frames: a send
    // waiting for room notices it only once it resumes. A refused send is an expected way to
    // finish, so its exception is swallowed.
    constexpr int frameLimit = 20000;
    try {
        for (int i = 0; i < frameLimit && !stop; ++i)
            co_await channel->sendBinary(QByteArray(61443, char(i)));
    } catch (const std::exception &) {
    }
}

// Connections dropped while ICE candidates are still being gathered: nothing of them may run
// afterwards (the application's warm-up does exactly this at every start).
TEST_F(WebRtcPeerConnectionTest, ConnectionsDestroyedWhileGatheringLeaveNothingRunning)
{
    constexpr int connections = 6;
    for (int i = 0; i < connections; ++i) {
        auto connection = createGstPeerConnection(loopbackConfiguration());
        // The handler writes to this local variable, so no signal may arrive once the iteration is
        // over. The explicit reset() below ends the connection while the counter still exists.
        int candidates = 0;
        QObject::connect(connection.get(), &PeerConnection::iceCandidateFound,
            [&candidates](const IceCandidate &) { ++candidates; });
        connection->createDataChannel(QStringLiteral("c"));
        awaitTask(connection->setLocalDescription(awaitTask(connection->createOffer())));
        // Odd rounds wait for a first candidate and even rounds drop the connection at once, so
        // teardown is tried both before and after gathering has produced something. A timeout here
        // is not a failure.
        if (i % 2 == 1)
            waitUntil([&] { return candidates > 0; }, 2s);
        connection.reset();
        QTest::qWait(20);
    }
    // Leftover callbacks get time to run while this test is still active. There is nothing to
    // compare; the test passes if the process survives.
    QTest::qWait(300);
}

// A peer that vanishes silently in the middle of a transfer (no abort reaches us) is noticed by
// the consent checks, and closing the connection afterwards, with sends stuck for lack of
// acknowledgements, leaves no thread, descriptor or socket behind.
TEST_F(WebRtcPeerConnectionTest, AVanishedPeerEndsTheChannelAndTeardownReleasesEverything)
{
    {
        // Loads the plugins and starts GStreamer's shared threads before the baseline.
        PeerPair warmUp;
        awaitTask(warmUp.negotiate());
        ASSERT_TRUE(waitUntil([&] { return warmUp.bothOpen(); }));
        awaitTask(warmUp.offerer->close());
        awaitTask(warmUp.answerer->close());
    }
    // Lets the warm-up's own teardown settle, so that its leftovers do not raise the baseline and
    // hide a leak.
    QTest::qWait(500);
    const ProcessResources before = processResources();
    {
        PeerPair pair;
        awaitTask(pair.negotiate());
        ASSERT_TRUE(waitUntil([&] { return pair.bothOpen(); }));
        int framesReceived = 0;
        QObject::connect(pair.answererChannel, &DataChannel::binaryReceived,
            [&](const QByteArray &) { ++framesReceived; });
        bool stop = false;
        // Runs alongside the test without being awaited. Both stop and the channel have to stay
        // valid until it ends.
        startTask(keepSending(pair.offererChannel, stop));
        // Makes sure that the transfer is well under way before the peer disappears.
        ASSERT_TRUE(waitUntil([&] { return framesReceived > 50; }));

        // This also ends the answerer's channel, so answererChannel must not be used from here on.
        pair.answerer.reset();
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(waitUntil(
            [&] { return pair.offerer->connectionState() == PeerConnectionState::Failed; }, 120s));
        std::printf("failed %lld ms after the peer vanished\n", clock.elapsed());
        // Set before closing, so that a send which resumes during the close does not start another
        // frame.
        stop = true;
        QElapsedTimer closing;
        closing.start();
        awaitTask(pair.offerer->close());
        std::printf("close took %lld ms\n", closing.elapsed());
        // Closing may not wait for acknowledgements that will never come, so it has to finish
        // within 2.5 seconds even with data still queued.
        EXPECT_LT(closing.elapsed(), 2500);
    }
    QTest::qWait(10000);
    const ProcessResources after = processResources();
    std::printf("10 s after close: threads %d -> %d, descriptors %d -> %d, sockets %d -> %d\n",
        before.threads, after.threads, before.descriptors, after.descriptors, before.sockets,
        after.sockets);
    // Fewer than before is accepted, since something from the warm-up may still have been winding
    // down when the baseline was taken. A single extra thread, descriptor or socket fails.
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_LE(after.sockets, before.sockets);
}

} // namespace
