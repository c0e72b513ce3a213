// Moves the first file of a folder from a host process to a guest process over the real peer
// session on 127.0.0.1, and prints one JSON line: payload bytes and seconds, the guest's peak
// resident memory, the time from the offer to the guest's manifest, and the guest's close. The
// two processes exchange descriptions and candidates as JSON lines over the guest's standard
// input and output.
//
//   tavilo-bench-webrtc host FOLDER     starts the guest itself
//   tavilo-bench-webrtc guest SPOOLDIR  (started by the host)

#include "domain/errors.h"
#include "domain/share_selection.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "services/internet/internet_peer_session.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A run that takes longer than this is reported as failed rather than left hanging.
constexpr auto runLimit = 15min;
// Both processes run this same program, but only the host uses the label; the guest takes the
// channel its peer announces.
const QString channelLabel = QStringLiteral("taviloshare-control-v1");

// Fixed, so the two processes hold the same token without having to send it.
InternetJoinToken benchToken()
{
    return InternetJoinToken(QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB"), QByteArray(32, 's'));
}

QByteArray toLine(const QJsonObject &object)
{
    // Compact JSON escapes line breaks inside strings, so the many lines of an SDP text stay on
    // one line and '\n' can end a message.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject candidateMessage(const IceCandidate &candidate)
{
    QJsonObject message {{"type", "candidate"}, {"candidate", candidate.candidate}};
    // Absent fields are left out, not sent as empty, so the other side can tell a missing index
    // from index 0.
    if (candidate.sdpMid)
        message.insert("sdpMid", *candidate.sdpMid);
    if (candidate.sdpMLineIndex)
        message.insert("sdpMLineIndex", *candidate.sdpMLineIndex);
    return message;
}

IceCandidate toCandidate(const QJsonObject &message)
{
    IceCandidate candidate {message.value("candidate").toString(), std::nullopt, std::nullopt};
    // The reverse of candidateMessage: a key that is not there stays nullopt.
    if (message.contains("sdpMid"))
        candidate.sdpMid = message.value("sdpMid").toString();
    if (message.contains("sdpMLineIndex"))
        candidate.sdpMLineIndex = message.value("sdpMLineIndex").toInt();
    return candidate;
}

// The highest resident size this process has reached so far, in KiB as Linux reports it, or -1
// when it cannot be read.
qint64 peakResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmHWM:   20480 kB" loses its six-character label, is trimmed to "20480 kB" and yields
        // 20480.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads from the device piece by piece, so a large file is not held in memory whole.
    hash.addData(&file);
    return hash.result().toHex();
}

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "webrtc bench: %s\n", qPrintable(why));
    // _Exit neither flushes streams nor runs destructors, so the message is pushed out by hand
    // first.
    std::fflush(stderr);
    std::_Exit(1);
}

// Reads JSON lines from a file descriptor without blocking the event loop.
class LineReader : public QObject
{
public:
    LineReader(int fd, std::function<void(const QJsonObject &)> onMessage)
        : m_fd(fd)
        , m_notifier(fd, QSocketNotifier::Read)
        , m_onMessage(std::move(onMessage))
    {
        // Needs no Q_OBJECT, as the class declares no signals or slots and connects a lambda.
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(); });
    }

private:
    void readAvailable()
    {
        char buffer[65536];
        const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
        // At the end of input the descriptor stays readable, so without switching the notifier off
        // it would fire again and again.
        if (count <= 0) {
            m_notifier.setEnabled(false);
            return;
        }
        // A read can end in the middle of a message. With one and a half lines received, the first
        // is handed on and the rest waits here for its end.
        m_pending.append(buffer, count);
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
            const QByteArray line = m_pending.left(end);
            // Removed before the callback runs, so the line is not handled twice should the
            // callback let more input in. Text that is not a JSON object arrives as an empty
            // object, whose type matches nothing.
            m_pending.remove(0, end + 1);
            m_onMessage(QJsonDocument::fromJson(line).object());
        }
    }

    int m_fd;
    QSocketNotifier m_notifier;
    std::function<void(const QJsonObject &)> m_onMessage;
    QByteArray m_pending;
};

// Hands one peer's signalling to the other side and applies what comes back.
void wireSignalling(PeerConnection *peer, std::function<void(const QByteArray &)> send)
{
    // Covers the outgoing direction only; incoming candidates are applied by the readers in
    // runGuest and runHost. The function is copied into the connection, so what it refers to must
    // last as long as signals can come.
    QObject::connect(peer, &PeerConnection::iceCandidateFound, peer,
        [send](const IceCandidate &candidate) { send(toLine(candidateMessage(candidate))); });
}

QCoro::Task<> runGuest(QString spoolFolder)
{
    const PeerConnectionConfiguration loopback {{}, {QStringLiteral("127.0.0.1")}};
    auto connection = createGstPeerConnection(loopback);
    // Kept before the move, since the session owns the connection from then on.
    PeerConnection *peer = connection.get();
    // The hour of validity is well beyond the 15 minutes a run may take.
    InternetPeerSession guest(benchToken(), false, QDateTime::currentDateTimeUtc().addSecs(3600),
        std::move(connection), InternetRecordCleanup {}, std::nullopt, spoolFolder);
    const auto send = [](const QByteArray &line) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        // Flushed per line, because output to a pipe is buffered and the host would otherwise wait
        // for a message that is still here.
        std::fflush(stdout);
    };
    wireSignalling(peer, send);
    QObject::connect(
        peer, &PeerConnection::dataChannelAnnounced, &guest, &InternetPeerSession::attachChannel);

    bool offerArrived = false;
    SessionDescription offer;
    // Declared after the session, so it is destroyed first and cannot pass a message to a peer
    // that is gone.
    LineReader reader(STDIN_FILENO, [&](const QJsonObject &message) {
        if (message.value("type") == QLatin1String("candidate")) {
            peer->addIceCandidate(toCandidate(message));
        } else if (message.value("type") == QLatin1String("offer")) {
            offer = {QStringLiteral("offer"), message.value("sdp").toString()};
            offerArrived = true;
        }
    });
    while (!offerArrived)
        co_await QCoro::sleepFor(5ms);
    // Begins when the offer has been noticed, so the wait for the host's start is left out.
    QElapsedTimer opening;
    opening.start();
    co_await peer->setRemoteDescription(offer);
    const SessionDescription answer = co_await peer->createAnswer();
    co_await peer->setLocalDescription(answer);
    send(toLine({{"type", "answer"}, {"sdp", answer.sdp}}));

    // A filled list means the channel is open and the manifest has arrived.
    while (guest.files().isEmpty())
        co_await QCoro::sleepFor(5ms);
    const double openSeconds = double(opening.nsecsElapsed()) / 1e9;
    const InternetSharedFile file = guest.files().first();
    // A clock of its own, so the transfer rate does not include the handshake.
    QElapsedTimer clock;
    clock.start();
    const InternetDownloadedFile downloaded = co_await guest.download(file);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // Taken before hashing, so the figure covers the handshake and the transfer but not the check
    // of the file.
    const qint64 peakKib = peakResidentKib();
    if (downloaded.size != file.size())
        fail(QStringLiteral("received %1 of %2 bytes").arg(downloaded.size).arg(file.size()));
    const QByteArray hash = fileHash(downloaded.path);
    QFile::remove(downloaded.path);
    QElapsedTimer closing;
    closing.start();
    co_await guest.close();
    // Sent after the close so that its duration can be part of the result. Standard output carries
    // nothing but these messages.
    send(toLine({{"type", "result"}, {"bytes", downloaded.size}, {"seconds", seconds},
        {"guestPeakRssKib", peakKib}, {"sha256", QString::fromLatin1(hash)},
        {"openSeconds", openSeconds}, {"closeSeconds", double(closing.nsecsElapsed()) / 1e9}}));
}

QCoro::Task<> runHost(QString folder, QString programPath)
{
    const InternetShareSource source
        = co_await InternetShareSource::fromSelection(ShareSelection::fromOriginalFolder(folder));
    // Hashed before the guest starts, so this work does not compete with the measured transfer.
    const QByteArray expectedHash
        = fileHash(QDir(folder).filePath(source.files().first().relativePath()));

    const PeerConnectionConfiguration loopback {{}, {QStringLiteral("127.0.0.1")}};
    auto connection = createGstPeerConnection(loopback);
    PeerConnection *peer = connection.get();
    InternetPeerSession host(benchToken(), true, QDateTime::currentDateTimeUtc().addSecs(3600),
        std::move(connection), InternetRecordCleanup {}, source);
    host.publishFiles(source.files());

    // Declared before the process, so the folder is removed only after the process object is gone.
    QTemporaryDir spool;
    QProcess guestProcess;
    // The guest's error text appears on the host's own error stream, while its standard output
    // stays free for messages.
    guestProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    guestProcess.start(programPath, {QStringLiteral("guest"), spool.path()});
    if (!guestProcess.waitForStarted())
        fail(QStringLiteral("the guest did not start"));
    const auto send = [&](const QByteArray &line) { guestProcess.write(line); };
    wireSignalling(peer, send);

    std::optional<QJsonObject> result;
    std::optional<SessionDescription> answer;
    // Collects partial lines as LineReader does, since a chunk from the process can end anywhere.
    QByteArray pending;
    QObject::connect(&guestProcess, &QProcess::readyReadStandardOutput, &host, [&] {
        pending.append(guestProcess.readAllStandardOutput());
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QJsonObject message = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            const QString type = message.value("type").toString();
            if (type == QLatin1String("candidate"))
                peer->addIceCandidate(toCandidate(message));
            else if (type == QLatin1String("answer"))
                answer = SessionDescription {type, message.value("sdp").toString()};
            else if (type == QLatin1String("result"))
                result = message;
        }
    });

    // Must come before createOffer, because the offer describes a data transport only if a channel
    // exists.
    host.attachChannel(peer->createDataChannel(channelLabel));
    const SessionDescription offer = co_await peer->createOffer();
    co_await peer->setLocalDescription(offer);
    send(toLine({{"type", "offer"}, {"sdp", offer.sdp}}));
    while (!answer)
        co_await QCoro::sleepFor(5ms);
    co_await peer->setRemoteDescription(*answer);
    // Also ends when the guest exits early, so a failed guest is reported at once and not when the
    // run limit expires.
    while (!result && guestProcess.state() == QProcess::Running)
        co_await QCoro::sleepFor(20ms);
    if (!result)
        fail(QStringLiteral("the guest ended without a result"));
    // Compares the content from end to end; the guest itself checks only the size.
    if (result->value("sha256").toString().toLatin1() != expectedHash)
        fail(QStringLiteral("the received file differs from the shared one"));
    // The guest sends its result after closing its session, so only its exit is awaited, for 30
    // seconds at most.
    guestProcess.waitForFinished(30000);
    co_await host.close();
    // These two served the exchange and the check; the printed line keeps the measurements.
    result->remove("type");
    result->remove("sha256");
    const QByteArray line = QJsonDocument(*result).toJson(QJsonDocument::Compact);
    std::printf("%s\n", line.constData());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Three counts the program name, the mode and the folder.
    if (arguments.size() != 3
        || (arguments.at(1) != QLatin1String("host") && arguments.at(1) != QLatin1String("guest")))
        fail(QStringLiteral("usage: tavilo-bench-webrtc host FOLDER"));
    if (const auto error = initializeMediaFramework())
        fail(*error);
    // Each process sets its own limit, so a guest also ends by itself.
    QTimer::singleShot(runLimit, [] { fail(QStringLiteral("the run took too long")); });

    auto run = [&]() -> QCoro::Task<> {
        try {
            if (arguments.at(1) == QLatin1String("host"))
                co_await runHost(arguments.at(2), app.applicationFilePath());
            else
                co_await runGuest(arguments.at(2));
        } catch (...) {
            // Nothing awaits the task, so an exception that left it would go unseen and exec()
            // would keep running until the time limit.
            fail(errorText(std::current_exception()));
        }
        QCoreApplication::quit();
    };
    // Kept in a variable beside the lambda, whose captures the coroutine uses until exec()
    // returns.
    auto task = run();
    return app.exec();
}
