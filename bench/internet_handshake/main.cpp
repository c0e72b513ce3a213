// How long Internet mode's handshake takes on loopback: from the host's offer being written to
// the guest holding the manifest (the data channel open), through the session record on a local
// backend, against the same two webrtcbin peers with their descriptions handed over directly.
// Usage: tavilo-bench-handshake [rounds=10]

#include "dev_backend.h"
#include "platform/firebase/firebase_options.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "services/internet/internet_matchmaker.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int defaultRounds = 10;
// Applies to each wait of waitFor on its own, not to the whole run.
constexpr auto roundLimit = 30s;
// Also the grain of the result: a handshake is noticed up to about this long after it is done.
constexpr auto poll = 1ms;
const QString channelLabel = QStringLiteral("taviloshare-control-v1");

// Ends the process at once from inside a coroutine, without unwinding, so the locals of main are
// not destroyed.
[[noreturn]] void fail(const QString &reason)
{
    std::fprintf(stderr, "handshake bench: %s\n", qPrintable(reason));
    std::exit(1);
}

// Both measured ways build their peers from this, so a difference between them does not come from
// the configuration.
PeerConnectionConfiguration loopback()
{
    return PeerConnectionConfiguration {{}, {QStringLiteral("127.0.0.1")}};
}

// Gives control back to the event loop between checks; a plain loop would keep the peers from
// making any progress. The condition is taken by value so that it lives in the coroutine's frame
// while it sleeps.
QCoro::Task<> waitFor(std::function<bool()> condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (std::chrono::milliseconds(clock.elapsed()) > roundLimit)
            fail(QStringLiteral("a handshake did not complete in time"));
        co_await QCoro::sleepFor(poll);
    }
}

double milliseconds(const QElapsedTimer &clock)
{
    // Nanoseconds divided by a million keep the fraction: 2,500,000 ns gives 2.5 ms.
    return double(clock.nsecsElapsed()) / 1e6;
}

// Offer written to the record, then join, until the guest holds the manifest.
QCoro::Task<double> throughRecord(QString folder)
{
    auto host = co_await InternetMatchmaker::host(
        std::chrono::minutes(15), ShareSelection::fromOriginalFolder(folder), std::nullopt);
    // Started only after host() has finished, so preparing the share and writing the offer are not
    // counted.
    QElapsedTimer clock;
    clock.start();
    auto guest = co_await InternetMatchmaker::join(host->token(), QString());
    co_await waitFor([&] { return !guest->files().isEmpty(); });
    // Read before the two closes, which are not part of the handshake.
    const double elapsed = milliseconds(clock);
    co_await guest->close();
    co_await host->close();
    co_return elapsed;
}

// The same peers and sessions with the descriptions and candidates handed over in-process.
QCoro::Task<double> direct(QString folder)
{
    const InternetShareSource source
        = co_await InternetShareSource::fromSelection(ShareSelection::fromOriginalFolder(folder));
    // Both sessions get this one fixed token, as no record exists here to carry one between them.
    const InternetJoinToken token(QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB"), QByteArray(32, 's'));
    const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addSecs(900);
    auto hostConnection = createGstPeerConnection(loopback());
    auto guestConnection = createGstPeerConnection(loopback());
    // Taken before the connections are moved into the sessions, since the local owners are empty
    // afterwards while the signalling below still needs the peers.
    PeerConnection *hostPeer = hostConnection.get();
    PeerConnection *guestPeer = guestConnection.get();
    InternetPeerSession host(
        token, true, expiresAt, std::move(hostConnection), InternetRecordCleanup {}, source);
    host.publishFiles(source.files());
    InternetPeerSession guest(
        token, false, expiresAt, std::move(guestConnection), InternetRecordCleanup {});
    // Connected before any description is set, so no candidate found early is lost.
    QObject::connect(hostPeer, &PeerConnection::iceCandidateFound, guestPeer,
        [guestPeer](const IceCandidate &c) { guestPeer->addIceCandidate(c); });
    QObject::connect(guestPeer, &PeerConnection::iceCandidateFound, hostPeer,
        [hostPeer](const IceCandidate &c) { hostPeer->addIceCandidate(c); });
    QObject::connect(guestPeer, &PeerConnection::dataChannelAnnounced, &guest,
        &InternetPeerSession::attachChannel);
    // The channel has to exist before the offer is created, or the offer would not describe any
    // data transport.
    host.attachChannel(hostPeer->createDataChannel(channelLabel));

    const SessionDescription offer = co_await hostPeer->createOffer();
    co_await hostPeer->setLocalDescription(offer);
    // The offer is complete and set locally here, which matches the point where throughRecord
    // starts its clock.
    QElapsedTimer clock;
    clock.start();
    co_await guestPeer->setRemoteDescription(offer);
    const SessionDescription answer = co_await guestPeer->createAnswer();
    co_await guestPeer->setLocalDescription(answer);
    co_await hostPeer->setRemoteDescription(answer);
    // Same end condition as throughRecord, so that the two times can be compared.
    co_await waitFor([&] { return !guest.files().isEmpty(); });
    const double elapsed = milliseconds(clock);
    co_await guest.close();
    co_await host.close();
    co_return elapsed;
}

// Takes a copy because it sorts. For 1, 2, 3 and 10 it gives 2.5, the mean of the middle two; for
// 1, 2 and 10 it gives 2. Needs at least one value.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void report(const char *name, const std::vector<double> &values)
{
    std::printf("%-28s median %7.1f ms  min %7.1f  max %7.1f\n", name, median(values),
        *std::min_element(values.begin(), values.end()),
        *std::max_element(values.begin(), values.end()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and becomes one round, so the medians below have at
    // least one value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : defaultRounds;
    if (const auto error = initializeMediaFramework())
        fail(*error);

    DevBackend backend;
    backend.start();
    // Both services are pointed at the one address the local backend reports, before the app is
    // initialized.
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", backend.emulatorHost().toUtf8());
    qputenv("FIREBASE_DATABASE_EMULATOR_HOST", backend.emulatorHost().toUtf8());
    FirebaseOptions options;
    options.apiKey = QStringLiteral("bench-api-key");
    options.projectId = QStringLiteral("demo-tavilo-share");
    options.databaseURL = QStringLiteral("https://demo-tavilo-share-default-rtdb.firebaseio.com");
    FirebaseApp::initializeApp(options);
    QNetworkAccessManager network;
    FirebaseApp::setNetworkAccessManager(&network);
    // Makes the matchmaker's peers the same kind as those direct() creates itself.
    InternetMatchmaker::setPeerConnectionFactory(
        [] { return createGstPeerConnection(loopback()); });

    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("one.txt")));
    // The text is nine bytes long; a shorter write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write("handshake") != 9)
        fail(QStringLiteral("cannot write the shared file"));
    file.close();

    // The coroutine reaches main's locals through this lambda, so the lambda must outlive it; main
    // stays in exec() until the end.
    auto run = [&]() -> QCoro::Task<> {
        try {
            // One round of each first, so that neither pays for a first-use cost.
            co_await throughRecord(folder.path());
            co_await direct(folder.path());
            std::vector<double> viaRecord;
            std::vector<double> handedOver;
            // Taking turns spreads a slow change in machine load over both series instead of one.
            for (int round = 0; round < rounds; ++round) {
                viaRecord.push_back(co_await throughRecord(folder.path()));
                handedOver.push_back(co_await direct(folder.path()));
            }
            std::printf(
                "%d rounds on loopback, offer written to the guest holding the manifest\n", rounds);
            report("through the session record", viaRecord);
            report("handed over directly", handedOver);
            // 300 ms through the record against 100 ms directly prints 3.00.
            std::printf(
                "ratio (record / direct)      %.2f\n", median(viaRecord) / median(handedOver));
        } catch (const std::exception &error) {
            fail(QString::fromUtf8(error.what()));
        }
        // Undone before quitting, so that neither the factory nor a pointer to main's network
        // object is left set when main returns.
        InternetMatchmaker::setPeerConnectionFactory({});
        FirebaseApp::setNetworkAccessManager(nullptr);
        QCoreApplication::quit();
    };
    auto task = run();
    return app.exec();
}
