#include "services/internet/internet_peer_session_sender.h"

#include "domain/errors.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_share_source.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QScopeGuard>
#include <algorithm>
#include <chrono>
#include <limits>

using namespace std::chrono_literals;

namespace {

constexpr qsizetype maxIdentifierBytes = 255;
// Flow control: the buffered amount is checked after this many bytes, or a quarter of the
// queue's limit when that is less.
constexpr qint64 bytesBetweenChecks = 1048576;
// The queue's limit: this long of the rate the channel drained over the last second, between
// a floor that keeps a fast channel fed until its rate is known and the most a channel holds.
constexpr auto queuedTimeTarget = 500ms;
constexpr qint64 smallestQueueLimit = 512 * 1024;
constexpr auto drainSampleInterval = 1s;
// Files sent at the same time; each holds an open file and a read chunk. Further requests
// wait, so a guest cannot make the host open every file at once.
constexpr qsizetype maxConcurrentServes = 3;

} // namespace

InternetPeerSender::InternetPeerSender(const InternetShareSource &source, SendControl sendControl,
    OnFailure onFailure, OnProgress onProgress)
    : m_source(source)
    , m_sendControl(std::move(sendControl))
    , m_onFailure(std::move(onFailure))
    , m_onProgress(std::move(onProgress))
    , m_queueLimit(smallestQueueLimit)
    , m_drainSampledAt(std::chrono::steady_clock::now())
{
    QPromise<void> ready;
    ready.start();
    ready.finish();
    m_sendChain = ready.future();
}

InternetPeerSender::~InternetPeerSender()
{
    stop();
}

void InternetPeerSender::setChannel(DataChannel *channel)
{
    m_channel = channel;
}

void InternetPeerSender::serve(const QString &id, qint64 offset, std::optional<qint64> length)
{
    if (m_stopped || m_requested.contains(id))
        return;
    const InternetSharedFile *entry = m_source.file(id);
    if (!entry)
        return;
    if (offset < 0 || offset > entry->size())
        offset = 0;
    if (length && (*length <= 0 || *length > entry->size() - offset))
        length.reset();
    // A pause that arrived after an earlier transfer of this file ended must not hold this one.
    m_pausedIds.remove(id);
    m_requested.insert(id);
    m_waiting.append({id, offset, length});
    startQueued();
}

void InternetPeerSender::pause(const QString &id)
{
    if (m_requested.contains(id))
        m_pausedIds.insert(id);
}

void InternetPeerSender::resume(const QString &id)
{
    m_pausedIds.remove(id);
    wakeResumeWaiter(id);
}

void InternetPeerSender::startQueued()
{
    // A serve that ends at once calls back in here; the loop below picks up its successor.
    if (m_startingQueued)
        return;
    m_startingQueued = true;
    while (!m_stopped && !m_waiting.isEmpty() && m_activeServes < maxConcurrentServes) {
        ++m_activeServes;
        runServe(m_waiting.takeFirst());
    }
    m_startingQueued = false;
}

QCoro::Task<> InternetPeerSender::runServe(Serve serve)
{
    QPointer<InternetPeerSender> self(this);
    const QString id = serve.id;
    co_await serveFile(std::move(serve));
    if (!self)
        co_return;
    --m_activeServes;
    m_requested.remove(id);
    m_pausedIds.remove(id);
    m_resumeWaiters.remove(id);
    startQueued();
}

void InternetPeerSender::stop()
{
    m_stopped = true;
    for (const auto &waiter : std::as_const(m_resumeWaiters))
        waiter->finish();
    m_resumeWaiters.clear();
    m_pausedIds.clear();
    m_waiting.clear();
    m_requested.clear();
}

void InternetPeerSender::noteDrained(qint64 drained)
{
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - m_drainSampledAt;
    if (elapsed < drainSampleInterval)
        return;
    const double perSecond
        = double(drained - m_drainedAtSample) / std::chrono::duration<double>(elapsed).count();
    m_queueLimit
        = std::clamp(qint64(perSecond * std::chrono::duration<double>(queuedTimeTarget).count()),
            smallestQueueLimit, qint64(PeerMessages::bufferedAmountLimit));
    m_drainSampledAt = now;
    m_drainedAtSample = drained;
}

bool InternetPeerSender::channelOpen() const
{
    return m_channel && m_channel->state() == DataChannelState::Open;
}

QCoro::Task<> InternetPeerSender::serveFile(Serve serve)
{
    QPointer<InternetPeerSender> self(this);
    const QString id = serve.id;
    const qint64 offset = serve.offset;
    const InternetSharedFile *entry = m_source.file(id);
    if (!m_channel || !entry)
        co_return;
    const qint64 size = entry->size();
    // A file that grew since it was listed is sent on from its listed end, so that the guest
    // sees it and refuses it; a part within the file ends where it was asked to.
    const qint64 end = serve.length && offset + *serve.length < size
        ? offset + *serve.length
        : std::numeric_limits<qint64>::max();
    const auto announce = [&] {
        if (serve.length)
            m_sendControl(PeerMessages::controlMessage(QStringLiteral("fileStart"),
                {{"id", id}, {"size", QJsonValue(size)}, {"offset", QJsonValue(offset)},
                    {"length", QJsonValue(*serve.length)}}));
        else if (offset > 0)
            m_sendControl(PeerMessages::controlMessage(QStringLiteral("fileStart"),
                {{"id", id}, {"size", QJsonValue(size)}, {"offset", QJsonValue(offset)}}));
        else
            m_sendControl(PeerMessages::controlMessage(
                QStringLiteral("fileStart"), {{"id", id}, {"size", QJsonValue(size)}}));
    };
    const auto report = [&](qint64 sent, bool finished) {
        if (m_onProgress)
            m_onProgress({id, offset, sent, size, serve.length.has_value(), finished});
    };
    qint64 sent = offset;
    bool announced = false;
    try {
        const QByteArray idBytes = id.toUtf8();
        auto reader = m_source.open(id, offset);
        // The file is opened before "fileStart", so a file that is gone is only reported.
        for (auto chunk = co_await reader.begin(); chunk != reader.end(); co_await ++chunk) {
            if (!self || m_stopped)
                co_return;
            if (!std::exchange(announced, true)) {
                announce();
                report(sent, false);
            }
            const QByteArray &bytes = *chunk;
            const qsizetype usable = qsizetype(std::min<qint64>(bytes.size(), end - sent));
            for (qsizetype offset = 0; offset < usable; offset += PeerMessages::framePayloadBytes) {
                co_await waitWhilePaused(id);
                if (!self || m_stopped)
                    co_return;
                if (idBytes.size() > maxIdentifierBytes)
                    throw StateError(QStringLiteral("File identifier is too long."));
                const qsizetype length = std::min(PeerMessages::framePayloadBytes, usable - offset);
                QByteArray frame;
                frame.reserve(1 + idBytes.size() + length);
                frame.append(char(quint8(idBytes.size())));
                frame.append(idBytes);
                frame.append(bytes.constData() + offset, length);
                co_await sendBinaryWithBackpressure(std::move(frame));
                if (!self)
                    co_return;
                sent += length;
                report(sent, false);
            }
            if (sent >= end)
                break;
            // Lets control messages such as "pauseFile" in between chunks.
            co_await QCoro::sleepFor(0ms);
            if (!self || m_stopped)
                co_return;
        }
        if (!self || m_stopped)
            co_return;
        if (!announced)
            announce();
        m_sendControl(PeerMessages::controlMessage(QStringLiteral("fileEnd"), {{"id", id}}));
        report(sent, true);
    } catch (const FileSystemError &error) {
        if (self && !m_stopped)
            reportFailure(id, error);
    } catch (const std::exception &) {
        // A closed channel or session: nothing more can be said for this file.
    }
}

void InternetPeerSender::reportFailure(const QString &id, const FileSystemError &error)
{
    const bool gone = error.message() == InternetShareSource::fileGoneMessage;
    // Only the system's own words go to the guest: the host's paths never leave it.
    const QString detail
        = error.osError().value_or(QString()).left(PeerMessages::failureDetailLength);
    if (m_onFailure)
        m_onFailure(id, error);
    try {
        if (gone || detail.isEmpty())
            m_sendControl(PeerMessages::controlMessage(QStringLiteral("fileError"),
                {{"id", id},
                    {"reason", gone ? QStringLiteral("notFound") : QStringLiteral("unreadable")}}));
        else
            m_sendControl(PeerMessages::controlMessage(QStringLiteral("fileError"),
                {{"id", id}, {"reason", QStringLiteral("unreadable")}, {"detail", detail}}));
    } catch (const std::exception &) {
        // The channel is gone; the guest learns it from the channel itself.
    }
}

QCoro::Task<> InternetPeerSender::waitWhilePaused(const QString &id)
{
    QPointer<InternetPeerSender> self(this);
    while (self && m_pausedIds.contains(id) && !m_stopped) {
        auto &waiter = m_resumeWaiters[id];
        if (!waiter) {
            waiter = std::make_shared<QPromise<void>>();
            waiter->start();
        }
        co_await waiter->future();
    }
}

void InternetPeerSender::wakeResumeWaiter(const QString &id)
{
    if (const auto waiter = m_resumeWaiters.take(id))
        waiter->finish();
}

QCoro::Task<> InternetPeerSender::sendBinaryWithBackpressure(QByteArray frame)
{
    QPointer<InternetPeerSender> self(this);
    auto mine = std::make_shared<QPromise<void>>();
    mine->start();
    QFuture<void> previous = std::exchange(m_sendChain, mine->future());
    // The next queued send may go once this one is done, whatever its outcome.
    const auto signalDone = qScopeGuard([mine] { mine->finish(); });
    co_await previous;
    if (!self || m_stopped || !channelOpen())
        throw StateError(PeerMessages::notReady());
    m_bytesSinceCheck += frame.size();
    if (m_bytesSinceCheck >= std::min(bytesBetweenChecks, m_queueLimit / 4)) {
        while (!m_stopped) {
            const qint64 queued = qint64(m_channel->bufferedAmount());
            noteDrained(m_handedBytes - queued);
            if (queued <= m_queueLimit)
                break;
            co_await QCoro::sleepFor(PeerMessages::bufferedAmountPoll);
            if (!self || !channelOpen())
                throw StateError(PeerMessages::notReady());
        }
        m_bytesSinceCheck = 0;
    }
    m_handedBytes += frame.size();
    co_await m_channel->sendBinary(std::move(frame));
}
