#include "services/internet/internet_peer_session_receiver.h"

#include "domain/errors.h"
#include "domain/free_space.h"
#include "domain/visible_text.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <optional>

namespace {

// Received bytes waiting for the disk: above the first mark the host is asked to pause, at the
// second it may go on. What an honest host still has under way after a pause stays far below
// the third; more means the pause was ignored.
constexpr qsizetype holdAbove = 16 * 1024 * 1024;
constexpr qsizetype releaseAtOrBelow = 4 * 1024 * 1024;
constexpr qsizetype failAbove = 64 * 1024 * 1024;

const QString tooMuchDataText
    = QStringLiteral("The host sent more data than the file's size; the download was stopped.");
const QString pauseIgnoredText = QStringLiteral(
    "The host kept sending while the disk could not keep up; the download was stopped.");
const QString sizeMismatchText
    = QStringLiteral("The host announced a different size for this "
                     "file than its file list; the download was stopped.");
const QString fileGoneText = QStringLiteral("This file is no longer available on the host.");
const QString wrongOffsetText = QStringLiteral(
    "The host went on with this file from another place than the one asked for; the download "
    "was stopped.");
const QString stalledText
    = QStringLiteral("Nothing arrived from the host for 60 seconds; the download was stopped.");

// How often silent downloads are looked for.
constexpr auto stallCheckInterval = std::chrono::seconds(1);

QString unreadableText(const QString &detail)
{
    if (detail.isEmpty())
        return QStringLiteral("The host could not read this file.");
    return QStringLiteral("The host could not read this file (%1).")
        .arg(visibleText(detail.left(PeerMessages::failureDetailLength)));
}

} // namespace

struct InternetPeerReceiver::PendingDownload
{
    QPromise<InternetDownloadedFile> result;
    qint64 expectedSize = 0;
    // Set by "fileStart": the temporary file the frames go to.
    std::optional<QString> spoolPath;
    qint64 receivedBytes = 0;
    bool pausedByUser = false;
    // "fileStart" arrived on the channel open now; frames before it belong to no request.
    bool started = false;
    // The channel it was asked on closed; the next channel asks again.
    bool interrupted = false;
    // Assembled in the kept area, where it stays when this process dies.
    bool kept = false;
    // The size of the file list's entry, which "fileStart" must confirm.
    qint64 listedSize = 0;
    std::chrono::steady_clock::time_point lastActivity;
};

InternetPeerReceiver::InternetPeerReceiver(std::unique_ptr<DownloadSpool> spool,
    std::unique_ptr<KeptDownloadArea> kept, SendControl sendControl,
    PublishProgress publishProgress, std::chrono::milliseconds stallLimit)
    : m_sendControl(std::move(sendControl))
    , m_publishProgress(std::move(publishProgress))
    , m_stallLimit(stallLimit)
    , m_kept(std::move(kept))
    , m_spool(std::move(spool))
{
    m_stallCheck.setInterval(std::min<std::chrono::milliseconds>(stallCheckInterval, m_stallLimit));
    connect(&m_stallCheck, &QTimer::timeout, this, &InternetPeerReceiver::failStalledDownloads);
    m_spool->setOnDrained(releaseAtOrBelow, [this] {
        QMetaObject::invokeMethod(
            this, [this] { releaseTransfers(); }, Qt::QueuedConnection);
    });
}

InternetPeerReceiver::~InternetPeerReceiver() = default;

QFuture<InternetDownloadedFile> InternetPeerReceiver::request(const InternetSharedFile &file)
{
    if (m_pendingDownloads.contains(file.id()))
        throw StateError(QStringLiteral("This file is already downloading."));
    auto pending = std::make_shared<PendingDownload>();
    pending->expectedSize = file.size();
    pending->listedSize = file.size();
    adoptKept(file, *pending);
    checkFreeSpace(file.size() - pending->receivedBytes);
    pending->result.start();
    QFuture<InternetDownloadedFile> result = pending->result.future();
    if (m_pendingDownloads.isEmpty())
        m_lastActivity = std::chrono::steady_clock::now();
    noteActivity(*pending);
    m_pendingDownloads.insert(file.id(), pending);
    m_stallCheck.start();
    try {
        ask(file.id(), *pending);
    } catch (...) {
        // Nothing was asked of the host, so the user may try again at once.
        m_pendingDownloads.remove(file.id());
        throw;
    }
    return result;
}

void InternetPeerReceiver::adoptKept(const InternetSharedFile &file, PendingDownload &pending)
{
    if (!m_kept)
        return;
    const QString path = m_kept->partialPath(file.id(), file.size());
    try {
        pending.receivedBytes = m_spool->adopt(path);
    } catch (const FileSystemError &) {
        // Without its kept file the download starts afresh in this process's area.
        return;
    }
    pending.spoolPath = path;
    pending.kept = true;
    if (pending.receivedBytes > file.size()) {
        m_spool->truncate(path);
        pending.receivedBytes = 0;
    }
}

void InternetPeerReceiver::checkFreeSpace(qint64 needed) const
{
    // Downloads under way still need what has not arrived yet.
    for (const auto &pending : m_pendingDownloads)
        needed += pending->expectedSize - pending->receivedBytes;
    requireFreeSpace(m_spool->availableBytes(), needed);
}

void InternetPeerReceiver::noteActivity(PendingDownload &pending)
{
    pending.lastActivity = std::chrono::steady_clock::now();
}

void InternetPeerReceiver::setChannelOpen(bool open)
{
    if (open == m_channelOpen)
        return;
    m_channelOpen = open;
    if (!open) {
        // What arrived stays in the spool; a new channel asks for the rest.
        for (const auto &pending : std::as_const(m_pendingDownloads)) {
            pending->started = false;
            pending->interrupted = true;
        }
        return;
    }
    restartStallClocks();
    for (auto download = m_pendingDownloads.cbegin(); download != m_pendingDownloads.cend();
         ++download) {
        if (!std::exchange(download.value()->interrupted, false))
            continue;
        try {
            ask(download.key(), *download.value());
        } catch (const StateError &) {
            // The new channel is gone again; the next one asks.
        }
    }
}

void InternetPeerReceiver::ask(const QString &id, const PendingDownload &pending)
{
    if (pending.spoolPath && pending.receivedBytes > 0)
        m_sendControl(PeerMessages::controlMessage(QStringLiteral("requestFile"),
            {{"id", id}, {"offset", QJsonValue(pending.receivedBytes)}}));
    else
        m_sendControl(PeerMessages::controlMessage(QStringLiteral("requestFile"), {{"id", id}}));
    if (pending.pausedByUser || m_holding)
        m_sendControl(PeerMessages::controlMessage(QStringLiteral("pauseFile"), {{"id", id}}));
}

void InternetPeerReceiver::restartStallClocks()
{
    m_lastActivity = std::chrono::steady_clock::now();
    for (const auto &pending : std::as_const(m_pendingDownloads))
        noteActivity(*pending);
}

void InternetPeerReceiver::failStalledDownloads()
{
    if (m_pendingDownloads.isEmpty()) {
        m_stallCheck.stop();
        return;
    }
    // Paused downloads, and every download while the disk catches up, owe nothing; a closed
    // channel is the session's to report.
    if (!m_channelOpen || m_holding) {
        restartStallClocks();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    QStringList stalled;
    for (auto download = m_pendingDownloads.cbegin(); download != m_pendingDownloads.cend();
         ++download) {
        PendingDownload &pending = *download.value();
        if (pending.pausedByUser) {
            noteActivity(pending);
            continue;
        }
        const auto since = pending.spoolPath ? pending.lastActivity
                                             : std::max(pending.lastActivity, m_lastActivity);
        if (now - since >= m_stallLimit)
            stalled.append(download.key());
    }
    for (const QString &id : std::as_const(stalled))
        fail(id, stalledText);
}

void InternetPeerReceiver::pause(const InternetSharedFile &file)
{
    const auto pending = m_pendingDownloads.value(file.id());
    if (!pending)
        return;
    // Recorded first: between two channels the next channel's request carries the pause.
    pending->pausedByUser = true;
    sendQuietly(QStringLiteral("pauseFile"), file.id());
}

void InternetPeerReceiver::resume(const InternetSharedFile &file)
{
    const auto pending = m_pendingDownloads.value(file.id());
    if (!pending)
        return;
    pending->pausedByUser = false;
    noteActivity(*pending);
    // While the disk catches up, the resume follows with everyone else's.
    if (!m_holding)
        sendQuietly(QStringLiteral("resumeFile"), file.id());
}

void InternetPeerReceiver::handleFileStart(const QString &id, qint64 size, qint64 offset)
{
    const auto pending = m_pendingDownloads.value(id);
    if (!pending)
        return;
    m_lastActivity = std::chrono::steady_clock::now();
    noteActivity(*pending);
    if (size != pending->listedSize) {
        fail(id, sizeMismatchText);
        return;
    }
    pending->started = true;
    if (offset > 0) {
        if (!pending->spoolPath || offset != pending->receivedBytes)
            fail(id, wrongOffsetText);
        else
            m_publishProgress({id, pending->receivedBytes, size});
        return;
    }
    // From the start: whatever an earlier channel or run brought is dropped.
    pending->expectedSize = size;
    pending->receivedBytes = 0;
    if (pending->kept) {
        m_spool->truncate(*pending->spoolPath);
        m_publishProgress({id, 0, size});
        return;
    }
    if (pending->spoolPath)
        m_spool->discard(*pending->spoolPath);
    try {
        pending->spoolPath = m_spool->begin();
    } catch (...) {
        m_pendingDownloads.remove(id);
        pending->result.setException(std::current_exception());
        pending->result.finish();
        return;
    }
    m_publishProgress({id, 0, size});
}

void InternetPeerReceiver::handleFrame(const QByteArray &frame)
{
    if (frame.isEmpty())
        return;
    const auto idLength = qsizetype(quint8(frame.at(0)));
    if (idLength == 0 || frame.size() <= idLength)
        return;
    const QString id = QString::fromUtf8(frame.constData() + 1, idLength);
    const auto pending = m_pendingDownloads.value(id);
    if (!pending || !pending->started || !pending->spoolPath)
        return;
    const qsizetype offset = 1 + idLength;
    const qsizetype length = frame.size() - offset;
    if (length > pending->expectedSize - pending->receivedBytes) {
        fail(id, tooMuchDataText);
        return;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    noteActivity(*pending);
    pending->receivedBytes += length;
    m_spool->append(*pending->spoolPath, frame, offset);
    m_publishProgress({id, pending->receivedBytes, pending->expectedSize});

    const qsizetype queued = m_spool->queuedBytes();
    if (queued > failAbove) {
        // Every started download may have been sent on; none of them is kept.
        const auto downloads = m_pendingDownloads;
        for (auto download = downloads.begin(); download != downloads.end(); ++download) {
            if (download.value()->spoolPath)
                fail(download.key(), pauseIgnoredText);
        }
    } else if (queued > holdAbove && !m_holding) {
        holdTransfers();
    }
}

void InternetPeerReceiver::fail(const QString &id, const QString &message)
{
    const auto pending = m_pendingDownloads.take(id);
    if (!pending)
        return;
    if (pending->spoolPath)
        m_spool->discard(*pending->spoolPath);
    pending->result.setException(std::make_exception_ptr(StateError(message)));
    pending->result.finish();
}

void InternetPeerReceiver::holdTransfers()
{
    m_holding = true;
    for (auto download = m_pendingDownloads.cbegin(); download != m_pendingDownloads.cend();
         ++download) {
        if (!download.value()->pausedByUser)
            sendQuietly(QStringLiteral("pauseFile"), download.key());
    }
}

void InternetPeerReceiver::releaseTransfers()
{
    // A drain reported late, after the queue grew again, changes nothing.
    if (!m_holding || m_spool->queuedBytes() > releaseAtOrBelow)
        return;
    m_holding = false;
    for (auto download = m_pendingDownloads.cbegin(); download != m_pendingDownloads.cend();
         ++download) {
        if (!download.value()->pausedByUser)
            sendQuietly(QStringLiteral("resumeFile"), download.key());
    }
}

void InternetPeerReceiver::sendQuietly(const QString &type, const QString &id)
{
    try {
        m_sendControl(PeerMessages::controlMessage(type, {{"id", id}}));
    } catch (const StateError &) {
        // The channel is gone; the session fails its downloads itself.
    }
}

void InternetPeerReceiver::handleFileError(
    const QString &id, const QString &reason, const QString &detail)
{
    m_lastActivity = std::chrono::steady_clock::now();
    fail(id, reason == QLatin1String("notFound") ? fileGoneText : unreadableText(detail));
}

void InternetPeerReceiver::handleFileEnd(const QString &id)
{
    const auto found = m_pendingDownloads.constFind(id);
    // The end of a transfer an earlier channel began is not this request's.
    if (found == m_pendingDownloads.constEnd() || (!(*found)->started && (*found)->spoolPath))
        return;
    const auto pending = m_pendingDownloads.take(id);
    if (!pending->spoolPath) {
        // Without "fileStart" nothing arrived: only an empty file can be complete.
        try {
            pending->spoolPath = m_spool->begin();
        } catch (...) {
            pending->result.setException(std::current_exception());
            pending->result.finish();
            return;
        }
    }
    m_publishProgress({id, pending->receivedBytes, pending->expectedSize});
    if (pending->receivedBytes != pending->expectedSize) {
        m_spool->discard(*pending->spoolPath);
        pending->result.setException(std::make_exception_ptr(
            StateError(QStringLiteral("The transfer ended before the complete file arrived."))));
        pending->result.finish();
        return;
    }
    finishDownload(pending);
}

QCoro::Task<> InternetPeerReceiver::finishDownload(std::shared_ptr<PendingDownload> pending)
{
    const QString path = *pending->spoolPath;
    try {
        co_await m_spool->finish(path);
    } catch (...) {
        pending->result.setException(std::current_exception());
        pending->result.finish();
        co_return;
    }
    pending->result.addResult(InternetDownloadedFile {path, pending->receivedBytes});
    pending->result.finish();
}

void InternetPeerReceiver::failPendingDownloads()
{
    const auto pending = std::exchange(m_pendingDownloads, {});
    for (const auto &download : pending) {
        if (download->spoolPath)
            m_spool->discard(*download->spoolPath);
        download->result.setException(
            std::make_exception_ptr(StateError(QStringLiteral("The session was closed."))));
        download->result.finish();
    }
}
