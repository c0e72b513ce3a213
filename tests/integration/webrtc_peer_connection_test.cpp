#include "fakes/task_waiter.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"

#include <QDir>
#include <QElapsedTimer>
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
    DataChannel *offererChannel = nullptr;
    DataChannel *answererChannel = nullptr;

    PeerPair()
    {
        QObject::connect(offerer.get(), &PeerConnection::iceCandidateFound, answerer.get(),
            [this](const IceCandidate &c) { answerer->addIceCandidate(c); });
        QObject::connect(answerer.get(), &PeerConnection::iceCandidateFound, offerer.get(),
            [this](const IceCandidate &c) { offerer->addIceCandidate(c); });
        QObject::connect(answerer.get(), &PeerConnection::dataChannelAnnounced, answerer.get(),
            [this](DataChannel *channel) { answererChannel = channel; });
    }

    QCoro::Task<> negotiate()
    {
        offererChannel = offerer->createDataChannel(QStringLiteral("taviloshare-control-v1"));
        const SessionDescription offer = co_await offerer->createOffer();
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

int openFileDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

class WebRtcPeerConnectionTest : public ::testing::Test
{
protected:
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
    constexpr int frameSize = 61443;
    pair.offererChannel->sendText(QStringLiteral("first"));
    for (int i = 0; i < frameCount; ++i)
        awaitTask(pair.offererChannel->sendBinary(QByteArray(frameSize, char(i))));
    pair.offererChannel->sendText(QStringLiteral("last ✓"));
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
    EXPECT_EQ(pair.offerer->connectionState(), PeerConnectionState::Closed);
    EXPECT_TRUE(
        waitUntil([&] { return pair.answererChannel->state() == DataChannelState::Closed; }, 5s));
}

TEST_F(WebRtcPeerConnectionTest, CandidatesBeforeTheRemoteDescriptionAreHeld)
{
    PeerPair pair;
    QList<IceCandidate> early;
    QObject::disconnect(pair.offerer.get(), &PeerConnection::iceCandidateFound, nullptr, nullptr);
    QObject::connect(pair.offerer.get(), &PeerConnection::iceCandidateFound,
        [&](const IceCandidate &c) { early.append(c); });
    pair.offererChannel = pair.offerer->createDataChannel(QStringLiteral("c"));
    const SessionDescription offer = awaitTask(pair.offerer->createOffer());
    awaitTask(pair.offerer->setLocalDescription(offer));
    ASSERT_TRUE(waitUntil([&] { return !early.isEmpty(); }, 10s));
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
    awaitTask(pair.answerer->setRemoteDescription(offer));
    const SessionDescription answer = awaitTask(pair.answerer->createAnswer());
    EXPECT_EQ(answer.type, QStringLiteral("answer"));
    awaitTask(pair.answerer->setLocalDescription(answer));
    awaitTask(pair.offerer->setRemoteDescription(answer));
    EXPECT_TRUE(waitUntil([&] { return pair.bothOpen(); }, 15s));
}

TEST_F(WebRtcPeerConnectionTest, ABadDescriptionFailsTheCall)
{
    PeerPair pair;
    EXPECT_THROW(awaitTask(pair.answerer->setRemoteDescription(
                     {QStringLiteral("offer"), QStringLiteral("not a description")})),
        std::runtime_error);
    // An answer without an offer is refused by the stack itself.
    pair.offerer->createDataChannel(QStringLiteral("c"));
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
    EXPECT_LE(openFileDescriptors(), baseline + 2);
}

// A peer that disappears without closing is noticed by the consent checks (about 50 s).
TEST_F(WebRtcPeerConnectionTest, AVanishedPeerEndsInFailed)
{
    PeerPair pair;
    awaitTask(pair.negotiate());
    ASSERT_TRUE(waitUntil([&] { return pair.bothOpen(); }));
    pair.answerer.reset();
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(waitUntil(
        [&] { return pair.offerer->connectionState() == PeerConnectionState::Failed; }, 120s));
    std::printf("failed %lld ms after the peer vanished\n", clock.elapsed());
}

} // namespace
