#include "services/internet/internet_peer_session_receiver.h"

#include "domain/errors.h"
#include "domain/free_space.h"
#include "domain/visible_text.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <algorithm>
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
const QString wrongPartText = QStringLiteral(
    "The host sent a part of this file other than the one asked for; the download was "
    "stopped.");
const QString tooMuchForPartText = QStringLiteral(
    "The host sent more of this file than was asked for; the download was stopped.");
const QString stalledText
    = QStringLiteral("Nothing arrived from the host for 60 seconds; the download was stopped.");

// How often silent downloads are looked for.
constexpr auto stallCheckInterval = std::chrono::seconds(1);

// Parts: large enough that asking costs nothing beside sending, small enough that the last
// parts of a file end close together on every lane. A lane carries parts of this many files at
// once, so that the next is asked for while the host still sends the last.
constexpr qint64 largestPart = 32 * 1024 * 1024;
constexpr qint64 smallestPart = 4 * 1024 * 1024;
constexpr int filesPerLane = 3;
// A kept download notes what it holds this often, so that a crash costs at most this much.
constexpr qint64 noteHeldEvery = 8 * 1024 * 1024;

QString unreadableText(const QString &detail)
{
    if (detail.isEmpty())
        return QStringLiteral("The host could not read this file.");
    return QStringLiteral("The host could not read this file (%1).")
        .arg(visibleText(detail.left(PeerMessages::failureDetailLength)));
}

} // namespace

// One request under way on a lane: the bytes [start, end) of the file, next the one to come.
struct InternetPeerReceiver::Flight
{
    int lane = 0;
    qint64 start = 0;
    qint64 end = 0;
    qint64 next = 0;
    // Asked with "length": the host must answer with exactly this part.
    bool part = false;
    // "fileStart" arrived for it; frames before it belong to no request.
    bool started = false;
};

struct InternetPeerReceiver::PendingDownload
{
    QPromise<InternetDownloadedFile> result;
    // The size of the file list's entry, which "fileStart" must confirm.
    qint64 size = 0;
    // Bytes queued for the disk; in the file once the spool wrote them.
    ByteRanges held;
    std::vector<Flight> flights;
    // The temporary file the frames go to, from the first "fileStart" (or an earlier run) on.
    std::optional<QString> spoolPath;
    bool pausedByUser = false;
    // Assembled in the kept area, where it stays when this process dies.
    bool kept = false;
    qint64 notedTotal = 0;
    std::chrono::steady_clock::time_point lastActivity;

    Flight *flightOn(int lane)
    {
        const auto found = std::find_if(flights.begin(), flights.end(),
            [lane](const Flight &flight) { return flight.lane == lane; });
        return found == flights.end() ? nullptr : &*found;
    }
    // Asked for and not arrived yet.
    ByteRanges awaited() const
    {
        ByteRanges ranges;
        for (const Flight &flight : flights)
            ranges.add(flight.next, flight.end);
        return ranges;
    }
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
    // Parts go out only on open lanes; a whole request tells by its send that none is open.
    if (m_partsServed && !m_openLanes.contains(0))
        throw StateError(PeerMessages::notReady());
    auto pending = std::make_shared<PendingDownload>();
    pending->size = file.size();
    adoptKept(file, *pending);
    checkFreeSpace(file.size() - pending->held.total());
    pending->result.start();
    QFuture<InternetDownloadedFile> result = pending->result.future();
    if (m_pendingDownloads.isEmpty())
        m_lastActivity = std::chrono::steady_clock::now();
    noteActivity(*pending);
    m_pendingDownloads.insert(file.id(), pending);
    m_order.append(file.id());
    m_stallCheck.start();
    if (m_partsServed) {
        dispatch();
        return result;
    }
    try {
        askWhole(file.id(), *pending);
    } catch (...) {
        // Nothing was asked of the host, so the user may try again at once.
        m_pendingDownloads.remove(file.id());
        m_order.removeOne(file.id());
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
        pending.held = m_spool->adopt(path, file.size());
    } catch (const FileSystemError &) {
        // Without its kept file the download starts afresh in this process's area.
        return;
    }
    pending.spoolPath = path;
    pending.kept = true;
    noteHeld(pending);
}

void InternetPeerReceiver::noteHeld(PendingDownload &pending)
{
    if (!pending.kept || !pending.spoolPath)
        return;
    pending.notedTotal = pending.held.total();
    m_spool->noteHeld(*pending.spoolPath, pending.held);
}

void InternetPeerReceiver::checkFreeSpace(qint64 needed) const
{
    // Downloads under way still need what has not arrived yet.
    for (const auto &pending : m_pendingDownloads)
        needed += pending->size - pending->held.total();
    requireFreeSpace(m_spool->availableBytes(), needed);
}

void InternetPeerReceiver::noteActivity(PendingDownload &pending)
{
    pending.lastActivity = std::chrono::steady_clock::now();
}

void InternetPeerReceiver::setChannelOpen(bool open)
{
    if (open == m_openLanes.contains(0))
        return;
    if (!open) {
        // What arrived stays in the spool; a new channel asks for the rest.
        m_openLanes.clear();
        for (const auto &pending : std::as_const(m_pendingDownloads))
            pending->flights.clear();
        return;
    }
    m_openLanes.insert(0);
    restartStallClocks();
    dispatch();
}

void InternetPeerReceiver::setPartsServed(bool served)
{
    m_partsServed = served;
}

void InternetPeerReceiver::setLaneOpen(int lane, bool open)
{
    if (lane <= 0 || !m_partsServed || open == m_openLanes.contains(lane))
        return;
    if (open) {
        if (!m_openLanes.contains(0))
            return;
        m_openLanes.insert(lane);
    } else {
        m_openLanes.erase(lane);
        for (const auto &pending : std::as_const(m_pendingDownloads)) {
            std::erase_if(
                pending->flights, [lane](const Flight &flight) { return flight.lane == lane; });
        }
    }
    dispatch();
}

qint64 InternetPeerReceiver::unassignedBytes() const
{
    qint64 unassigned = 0;
    for (const auto &pending : m_pendingDownloads) {
        if (!pending->pausedByUser)
            unassigned += pending->held.missingBelow(pending->size, pending->awaited());
    }
    return unassigned;
}

int InternetPeerReceiver::flightsOn(int lane) const
{
    int count = 0;
    for (const auto &pending : m_pendingDownloads)
        count += pending->flightOn(lane) ? 1 : 0;
    return count;
}

void InternetPeerReceiver::dispatch()
{
    if (!m_openLanes.contains(0))
        return;
    if (!m_partsServed) {
        // Sending may end a download: the loops go over a copy and look each one up again.
        for (const QString &id : QStringList(m_order)) {
            const auto pending = m_pendingDownloads.value(id);
            if (!pending || !pending->flights.empty())
                continue;
            try {
                askWhole(id, *pending);
            } catch (const StateError &) {
                // The channel is gone again; the next one asks.
                return;
            }
        }
        return;
    }
    // While the disk catches up nothing more is asked for.
    if (m_holding)
        return;
    // One part per lane and round, so that every lane gets a share of a single large file.
    for (bool gaveOut = true; gaveOut;) {
        gaveOut = false;
        for (const int lane : std::set<int>(m_openLanes)) {
            if (flightsOn(lane) >= filesPerLane)
                continue;
            for (const QString &id : QStringList(m_order)) {
                const auto pending = m_pendingDownloads.value(id);
                if (!pending || pending->pausedByUser || pending->flightOn(lane))
                    continue;
                if (askPart(lane, id, *pending)) {
                    gaveOut = true;
                    break;
                }
            }
        }
    }
}

void InternetPeerReceiver::askWhole(const QString &id, PendingDownload &pending)
{
    const qint64 from = pending.spoolPath ? pending.held.prefixEnd() : 0;
    if (from > 0)
        m_sendControl(0,
            PeerMessages::controlMessage(
                QStringLiteral("requestFile"), {{"id", id}, {"offset", QJsonValue(from)}}));
    else
        m_sendControl(0, PeerMessages::controlMessage(QStringLiteral("requestFile"), {{"id", id}}));
    pending.flights.push_back(Flight {0, from, pending.size, from, false, false});
    if (pending.pausedByUser || m_holding)
        sendQuietly(0, QStringLiteral("pauseFile"), id);
}

bool InternetPeerReceiver::askPart(int lane, const QString &id, PendingDownload &pending)
{
    if (pending.size == 0) {
        // An empty file has no part: it is asked for whole, once.
        if (!pending.flights.empty())
            return false;
        try {
            m_sendControl(
                lane, PeerMessages::controlMessage(QStringLiteral("requestFile"), {{"id", id}}));
        } catch (const StateError &) {
            return false;
        }
        pending.flights.push_back(Flight {lane, 0, 0, 0, false, false});
        return true;
    }
    const auto gap = pending.held.firstGap(0, pending.size, pending.awaited());
    if (!gap)
        return false;
    const qint64 start = gap->first;
    const qint64 end = std::min(gap->second, start + partLength(pending));
    try {
        m_sendControl(lane,
            PeerMessages::controlMessage(QStringLiteral("requestFile"),
                {{"id", id}, {"offset", QJsonValue(start)}, {"length", QJsonValue(end - start)}}));
    } catch (const StateError &) {
        // That lane is closing; it reports itself.
        return false;
    }
    pending.flights.push_back(Flight {lane, start, end, start, true, false});
    return true;
}

qint64 InternetPeerReceiver::partLength(const PendingDownload &pending) const
{
    // Two parts per lane of what is left, so that the lanes finish the file together.
    const qint64 unassigned = pending.held.missingBelow(pending.size, pending.awaited());
    return std::clamp<qint64>(unassigned / (2 * std::max<qint64>(1, qint64(m_openLanes.size()))),
        smallestPart, largestPart);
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
    if (!m_openLanes.contains(0) || m_holding) {
        restartStallClocks();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    QStringList stalled;
    for (const QString &id : std::as_const(m_order)) {
        PendingDownload &pending = *m_pendingDownloads.value(id);
        if (pending.pausedByUser) {
            noteActivity(pending);
            continue;
        }
        const auto since = pending.spoolPath ? pending.lastActivity
                                             : std::max(pending.lastActivity, m_lastActivity);
        if (now - since >= m_stallLimit)
            stalled.append(id);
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
    sendToFlights(QStringLiteral("pauseFile"), file.id(), *pending);
}

void InternetPeerReceiver::resume(const InternetSharedFile &file)
{
    const auto pending = m_pendingDownloads.value(file.id());
    if (!pending)
        return;
    pending->pausedByUser = false;
    noteActivity(*pending);
    // While the disk catches up, the resume follows with everyone else's.
    if (m_holding)
        return;
    sendToFlights(QStringLiteral("resumeFile"), file.id(), *pending);
    dispatch();
}

void InternetPeerReceiver::handleFileStart(
    const QString &id, qint64 size, qint64 offset, std::optional<qint64> length, int lane)
{
    const auto pending = m_pendingDownloads.value(id);
    Flight *flight = pending ? pending->flightOn(lane) : nullptr;
    if (!flight)
        return;
    m_lastActivity = std::chrono::steady_clock::now();
    noteActivity(*pending);
    if (size != pending->size) {
        fail(id, sizeMismatchText);
        return;
    }
    if (flight->part) {
        // A part answered twice, or another part than asked: the host does not keep to what
        // it was asked, and nothing it sends for this file can be trusted.
        if (flight->started || offset != flight->start || length != flight->end - flight->start) {
            fail(id, wrongPartText);
            return;
        }
    } else if (offset > 0) {
        if (!pending->spoolPath || offset != flight->next) {
            fail(id, wrongOffsetText);
            return;
        }
    } else if (flight->next > 0 || !pending->held.isEmpty()) {
        // From the start: whatever an earlier channel or run brought is dropped.
        pending->held.clear();
        flight->start = 0;
        flight->next = 0;
        if (pending->spoolPath) {
            m_spool->truncate(*pending->spoolPath);
            noteHeld(*pending);
        }
    }
    flight->started = true;
    if (!beginSpool(id, *pending))
        return;
    m_publishProgress({id, pending->held.total(), size});
}

bool InternetPeerReceiver::beginSpool(const QString &id, PendingDownload &pending)
{
    if (pending.spoolPath)
        return true;
    try {
        pending.spoolPath = m_spool->begin();
        return true;
    } catch (...) {
        const auto failed = m_pendingDownloads.take(id);
        m_order.removeOne(id);
        pending.result.setException(std::current_exception());
        pending.result.finish();
        return false;
    }
}

void InternetPeerReceiver::handleFrame(const QByteArray &frame, int lane)
{
    if (frame.isEmpty())
        return;
    const auto idLength = qsizetype(quint8(frame.at(0)));
    if (idLength == 0 || frame.size() <= idLength)
        return;
    const QString id = QString::fromUtf8(frame.constData() + 1, idLength);
    const auto pending = m_pendingDownloads.value(id);
    Flight *flight = pending ? pending->flightOn(lane) : nullptr;
    if (!flight || !flight->started || !pending->spoolPath)
        return;
    const qsizetype offset = 1 + idLength;
    const qsizetype length = frame.size() - offset;
    if (length > flight->end - flight->next) {
        fail(
            id, flight->part && flight->end < pending->size ? tooMuchForPartText : tooMuchDataText);
        return;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    noteActivity(*pending);
    m_spool->write(*pending->spoolPath, flight->next, frame, offset);
    pending->held.add(flight->next, flight->next + length);
    flight->next += length;
    if (pending->held.total() - pending->notedTotal >= noteHeldEvery)
        noteHeld(*pending);
    m_publishProgress({id, pending->held.total(), pending->size});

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
    m_order.removeOne(id);
    if (pending->spoolPath)
        m_spool->discard(*pending->spoolPath);
    pending->result.setException(std::make_exception_ptr(StateError(message)));
    pending->result.finish();
    // Its lanes are free for the others.
    dispatch();
}

void InternetPeerReceiver::holdTransfers()
{
    m_holding = true;
    for (const QString &id : QStringList(m_order)) {
        const auto pending = m_pendingDownloads.value(id);
        if (pending && !pending->pausedByUser)
            sendToFlights(QStringLiteral("pauseFile"), id, *pending);
    }
}

void InternetPeerReceiver::releaseTransfers()
{
    // A drain reported late, after the queue grew again, changes nothing.
    if (!m_holding || m_spool->queuedBytes() > releaseAtOrBelow)
        return;
    m_holding = false;
    for (const QString &id : QStringList(m_order)) {
        const auto pending = m_pendingDownloads.value(id);
        if (pending && !pending->pausedByUser)
            sendToFlights(QStringLiteral("resumeFile"), id, *pending);
    }
    dispatch();
}

void InternetPeerReceiver::sendToFlights(
    const QString &type, const QString &id, const PendingDownload &pending)
{
    std::vector<int> lanes;
    for (const Flight &flight : pending.flights)
        lanes.push_back(flight.lane);
    for (const int lane : lanes)
        sendQuietly(lane, type, id);
}

void InternetPeerReceiver::sendQuietly(int lane, const QString &type, const QString &id)
{
    try {
        m_sendControl(lane, PeerMessages::controlMessage(type, {{"id", id}}));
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

void InternetPeerReceiver::handleFileEnd(const QString &id, int lane)
{
    const auto pending = m_pendingDownloads.value(id);
    Flight *flight = pending ? pending->flightOn(lane) : nullptr;
    // The end of a transfer an earlier channel began is not this request's.
    if (!flight || (!flight->started && (pending->spoolPath || !pending->held.isEmpty())))
        return;
    // Without "fileStart" nothing arrived: only an empty file can be complete.
    if (!beginSpool(id, *pending))
        return;
    if (flight->next != flight->end) {
        m_publishProgress({id, pending->held.total(), pending->size});
        fail(id, QStringLiteral("The transfer ended before the complete file arrived."));
        return;
    }
    endFlight(id, *pending, lane);
}

void InternetPeerReceiver::endFlight(const QString &id, PendingDownload &pending, int lane)
{
    std::erase_if(pending.flights, [lane](const Flight &flight) { return flight.lane == lane; });
    if (!pending.held.covers(0, pending.size)) {
        noteHeld(pending);
        dispatch();
        return;
    }
    const auto finished = m_pendingDownloads.take(id);
    m_order.removeOne(id);
    m_publishProgress({id, finished->held.total(), finished->size});
    finishDownload(finished);
    dispatch();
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
    pending->result.addResult(InternetDownloadedFile {path, pending->held.total()});
    pending->result.finish();
}

void InternetPeerReceiver::failPendingDownloads()
{
    const auto pending = std::exchange(m_pendingDownloads, {});
    m_order.clear();
    for (const auto &download : pending) {
        if (download->spoolPath)
            m_spool->discard(*download->spoolPath);
        download->result.setException(
            std::make_exception_ptr(StateError(QStringLiteral("The session was closed."))));
        download->result.finish();
    }
}
