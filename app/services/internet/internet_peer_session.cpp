#include "services/internet/internet_peer_session.h"

#include "domain/errors.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <utility>

using namespace std::chrono_literals;

namespace {

constexpr auto readyText = "taviloshare-ready-v1";
constexpr qsizetype maxFrameFileBytes = 61440;
constexpr qsizetype maxIdentifierBytes = 255;
// Flow control: the buffered amount is checked after this many bytes, and sending waits in
// short steps while it is above the limit.
constexpr qint64 bytesBetweenChecks = 1048576;
constexpr quint64 bufferedAmountLimit = 8388608;
constexpr auto bufferedAmountPoll = 4ms;
// Lets "sessionClosed" reach the guest before the channel goes down.
constexpr auto sessionClosedGrace = 100ms;
constexpr auto incomingFolderName = "incoming";

const QString notReady = QStringLiteral("The direct connection is not ready.");

// One JSON value as compact text.
QByteArray jsonText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A control message whose keys keep the given order ("type" first), which QJsonObject would
// sort.
QString controlMessage(
    const QString &type, std::initializer_list<std::pair<const char *, QJsonValue>> fields = {})
{
    QByteArray text = "{\"type\":" + jsonText(type);
    for (const auto &[key, value] : fields)
        text += ",\"" + QByteArray(key) + "\":" + jsonText(value);
    text += '}';
    return QString::fromUtf8(text);
}

std::optional<qint64> jsonInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < 0 || number > double(LLONG_MAX))
        return std::nullopt;
    return value.toInteger(qint64(number));
}

QString defaultDownloadFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
        .filePath(QLatin1String(incomingFolderName));
}

} // namespace

double InternetDownloadProgress::fraction() const
{
    if (totalBytes == 0)
        return 1.0;
    return std::clamp(double(receivedBytes) / double(totalBytes), 0.0, 1.0);
}

struct InternetPeerSession::PendingDownload
{
    QPromise<InternetDownloadedFile> result;
    qint64 expectedSize = 0;
    // Set by "fileStart": the temporary file the frames go to.
    std::optional<QString> spoolPath;
    qint64 receivedBytes = 0;
};

InternetPeerSession::InternetPeerSession(InternetJoinToken token, bool isHost, QDateTime expiresAt,
    std::unique_ptr<PeerConnection> peerConnection, InternetRecordCleanup record,
    std::optional<InternetShareSource> source, QString downloadFolder, QObject *parent)
    : QObject(parent)
    , m_token(std::move(token))
    , m_isHost(isHost)
    , m_expiresAt(std::move(expiresAt))
    , m_peerConnection(std::move(peerConnection))
    , m_record(std::move(record))
    , m_source(std::move(source))
    , m_downloadFolder(
          downloadFolder.isEmpty() ? defaultDownloadFolder() : std::move(downloadFolder))
{
    m_expiryTimer.setSingleShot(true);
    connect(&m_expiryTimer, &QTimer::timeout, this, [this] {
        // Long lifetimes exceed one timer interval; re-arm until the end is really reached.
        if (QDateTime::currentDateTimeUtc() < m_expiresAt)
            watchExpiry();
        else
            close(true);
    });
    QPromise<void> ready;
    ready.start();
    ready.finish();
    m_sendChain = ready.future();
    if (!m_isHost)
        m_spool = std::make_unique<DownloadSpool>(m_downloadFolder);
}

InternetPeerSession::~InternetPeerSession()
{
    // A session dropped without close: stop everything without notifying anyone.
    m_closed = true;
    m_notificationsClosed = true;
    for (const auto &waiter : std::as_const(m_resumeWaiters))
        waiter->finish();
    m_resumeWaiters.clear();
    for (const auto &cancel : std::as_const(m_subscriptions))
        cancel();
    m_subscriptions.clear();
    failPendingDownloads();
    m_peerConnection.reset();
    m_spool.reset();
}

QCoro::Task<InternetDownloadedFile> InternetPeerSession::download(InternetSharedFile file)
{
    if (m_isHost)
        throw StateError(QStringLiteral("The host cannot download its own file."));
    if (m_pendingDownloads.contains(file.id()))
        throw StateError(QStringLiteral("This file is already downloading."));
    auto pending = std::make_shared<PendingDownload>();
    pending->expectedSize = file.size();
    pending->result.start();
    QFuture<InternetDownloadedFile> result = pending->result.future();
    m_pendingDownloads.insert(file.id(), pending);
    try {
        sendJson(controlMessage(QStringLiteral("requestFile"), {{"id", file.id()}}));
    } catch (...) {
        // Nothing was asked of the host, so the user may try again at once.
        m_pendingDownloads.remove(file.id());
        throw;
    }
    co_return co_await result;
}

void InternetPeerSession::pauseDownload(const InternetSharedFile &file)
{
    if (m_pendingDownloads.contains(file.id()))
        sendJson(controlMessage(QStringLiteral("pauseFile"), {{"id", file.id()}}));
}

void InternetPeerSession::resumeDownload(const InternetSharedFile &file)
{
    if (m_pendingDownloads.contains(file.id()))
        sendJson(controlMessage(QStringLiteral("resumeFile"), {{"id", file.id()}}));
}

QCoro::Task<> InternetPeerSession::close(bool notifyPeer)
{
    if (m_closeStarted)
        co_return;
    m_closeStarted = true;
    QPointer<InternetPeerSession> self(this);

    if (notifyPeer && m_isHost && channelOpen()) {
        try {
            sendJson(controlMessage(QStringLiteral("sessionClosed")));
        } catch (const std::exception &) {
            // The guest then sees its channel close instead.
        }
        co_await QCoro::sleepFor(sessionClosedGrace);
        if (!self)
            co_return;
    }

    m_closed = true;
    for (const auto &waiter : std::as_const(m_resumeWaiters))
        waiter->finish();
    m_resumeWaiters.clear();
    m_pausedIds.clear();
    m_expiryTimer.stop();
    const auto subscriptions = std::exchange(m_subscriptions, {});
    for (const auto &cancel : subscriptions)
        cancel();

    if (m_channel) {
        co_await m_channel->close();
        if (!self)
            co_return;
    }
    if (m_peerConnection) {
        co_await m_peerConnection->close();
        if (!self)
            co_return;
    }
    if (m_isHost && m_record.remove) {
        try {
            co_await m_record.remove();
        } catch (const std::exception &) {
            // The record expires on the server's side as well.
        }
        if (!self)
            co_return;
    }

    m_files.clear();
    m_state = InternetConnectionState::Closed;
    publish([this] { Q_EMIT stateChanged(InternetConnectionState::Closed); });
    publish([this] { Q_EMIT manifestChanged({}); });
    failPendingDownloads();
    m_pausedIds.clear();
    publish([this] { Q_EMIT notificationsClosed(); });
    m_notificationsClosed = true;
}

void InternetPeerSession::attachChannel(DataChannel *channel)
{
    m_channel = channel;
    connect(channel, &DataChannel::stateChanged, this, &InternetPeerSession::onChannelStateChanged);
    connect(channel, &DataChannel::textReceived, this, &InternetPeerSession::handleText);
    connect(channel, &DataChannel::binaryReceived, this, &InternetPeerSession::handleFrame);
    if (channel->state() == DataChannelState::Open)
        onChannelStateChanged(DataChannelState::Open);
}

void InternetPeerSession::applyPeerConnectionState(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::Connecting:
        setState(InternetConnectionState::Connecting);
        break;
    case PeerConnectionState::Connected:
        setState(InternetConnectionState::Connected);
        break;
    case PeerConnectionState::Disconnected:
        setState(InternetConnectionState::Disconnected);
        break;
    case PeerConnectionState::Failed:
        setState(InternetConnectionState::Failed);
        break;
    case PeerConnectionState::New:
    case PeerConnectionState::Closed:
        break;
    }
}

void InternetPeerSession::setState(InternetConnectionState state)
{
    if (m_closed || state == m_state)
        return;
    m_state = state;
    publish([this, state] { Q_EMIT stateChanged(state); });
}

void InternetPeerSession::publishFiles(QList<InternetSharedFile> files)
{
    m_files = std::move(files);
    publish([this, files = m_files] { Q_EMIT manifestChanged(files); });
}

void InternetPeerSession::watchExpiry()
{
    const qint64 remaining = QDateTime::currentDateTimeUtc().msecsTo(m_expiresAt);
    m_expiryTimer.start(int(std::clamp<qint64>(remaining, 0, INT_MAX)));
}

void InternetPeerSession::keepSubscription(std::function<void()> cancel)
{
    m_subscriptions.append(std::move(cancel));
}

bool InternetPeerSession::channelOpen() const
{
    return m_channel && m_channel->state() == DataChannelState::Open;
}

void InternetPeerSession::sendJson(const QString &json)
{
    if (!channelOpen())
        throw StateError(notReady);
    m_channel->sendText(json);
}

void InternetPeerSession::onChannelStateChanged(DataChannelState state)
{
    if (state == DataChannelState::Open) {
        setState(InternetConnectionState::Connected);
        try {
            sendJson(QLatin1String(readyText));
            if (m_isHost) {
                sendManifest();
                clearHandshake();
            }
        } catch (const std::exception &) {
            // The channel went away again; its closing is reported on its own.
        }
    } else if (state == DataChannelState::Closed) {
        setState(InternetConnectionState::Disconnected);
    }
}

void InternetPeerSession::sendManifest()
{
    if (!m_source)
        return;
    QJsonArray files;
    for (const InternetSharedFile &file : m_source->files())
        files.append(file.toJson());
    sendJson(controlMessage(QStringLiteral("manifest"), {{"files", files}}));
}

void InternetPeerSession::clearHandshake()
{
    if (!m_record.clearHandshake)
        return;
    [](std::function<QCoro::Task<>()> clear) -> QCoro::Task<> {
        try {
            co_await clear();
        } catch (const std::exception &) {
            // Only tidiness is lost: the record is deleted when the share ends.
        }
    }(m_record.clearHandshake);
}

void InternetPeerSession::handleText(const QString &text)
{
    if (m_closed)
        return;
    if (text == QLatin1String(readyText)) {
        if (m_isHost) {
            try {
                sendManifest();
            } catch (const std::exception &) {
            }
        }
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    const QString type = message.value(QLatin1String("type")).toString();
    const QJsonValue idValue = message.value(QLatin1String("id"));
    const QString id = idValue.toString();

    if (type == QLatin1String("manifest")) {
        handleManifest(message.value(QLatin1String("files")));
    } else if (type == QLatin1String("sessionClosed")) {
        publishFiles({});
        close(false);
    } else if (m_isHost) {
        if (!idValue.isString())
            return;
        if (type == QLatin1String("requestFile")) {
            serveFile(id);
        } else if (type == QLatin1String("pauseFile")) {
            m_pausedIds.insert(id);
        } else if (type == QLatin1String("resumeFile")) {
            m_pausedIds.remove(id);
            wakeResumeWaiter(id);
        }
    } else {
        if (!idValue.isString())
            return;
        if (type == QLatin1String("fileStart")) {
            if (const auto size = jsonInteger(message.value(QLatin1String("size"))))
                handleFileStart(id, *size);
        } else if (type == QLatin1String("fileEnd")) {
            handleFileEnd(id);
        }
    }
}

void InternetPeerSession::handleManifest(const QJsonValue &files)
{
    QList<InternetSharedFile> decoded;
    if (!files.isNull() && !files.isUndefined()) {
        if (!files.isArray())
            return;
        for (const QJsonValue &entry : files.toArray()) {
            if (!entry.isObject())
                return;
            try {
                decoded.append(InternetSharedFile::fromJson(entry.toObject()));
            } catch (const std::exception &) {
                return;
            }
        }
    }
    publishFiles(std::move(decoded));
}

void InternetPeerSession::handleFileStart(const QString &id, qint64 size)
{
    const auto pending = m_pendingDownloads.value(id);
    if (!pending)
        return;
    if (pending->spoolPath)
        m_spool->discard(*pending->spoolPath);
    pending->expectedSize = size;
    pending->receivedBytes = 0;
    try {
        pending->spoolPath = m_spool->begin();
    } catch (...) {
        m_pendingDownloads.remove(id);
        pending->result.setException(std::current_exception());
        pending->result.finish();
        return;
    }
    publish([this, progress = InternetDownloadProgress {id, 0, size}] {
        Q_EMIT downloadProgressed(progress);
    });
}

void InternetPeerSession::handleFrame(const QByteArray &frame)
{
    if (m_closed || frame.isEmpty())
        return;
    const auto idLength = qsizetype(quint8(frame.at(0)));
    if (idLength == 0 || frame.size() <= idLength)
        return;
    const QString id = QString::fromUtf8(frame.constData() + 1, idLength);
    const auto pending = m_pendingDownloads.value(id);
    if (!pending || !pending->spoolPath)
        return;
    const qsizetype offset = 1 + idLength;
    pending->receivedBytes += frame.size() - offset;
    m_spool->append(*pending->spoolPath, frame, offset);
    publish([this,
                progress = InternetDownloadProgress {id, pending->receivedBytes,
                    pending->expectedSize}] { Q_EMIT downloadProgressed(progress); });
}

void InternetPeerSession::handleFileEnd(const QString &id)
{
    const auto pending = m_pendingDownloads.take(id);
    if (!pending)
        return;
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
    publish([this,
                progress = InternetDownloadProgress {id, pending->receivedBytes,
                    pending->expectedSize}] { Q_EMIT downloadProgressed(progress); });
    if (pending->receivedBytes != pending->expectedSize) {
        m_spool->discard(*pending->spoolPath);
        pending->result.setException(std::make_exception_ptr(
            StateError(QStringLiteral("The transfer ended before the complete file arrived."))));
        pending->result.finish();
        return;
    }
    finishDownload(pending);
}

QCoro::Task<> InternetPeerSession::finishDownload(std::shared_ptr<PendingDownload> pending)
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

QCoro::Task<> InternetPeerSession::serveFile(QString id)
{
    QPointer<InternetPeerSession> self(this);
    if (!m_source || !m_channel)
        co_return;
    const auto &catalogue = m_source->files();
    const auto entry = std::find_if(catalogue.begin(), catalogue.end(),
        [&](const InternetSharedFile &file) { return file.id() == id; });
    if (entry == catalogue.end())
        co_return;
    try {
        sendJson(controlMessage(
            QStringLiteral("fileStart"), {{"id", id}, {"size", QJsonValue(entry->size())}}));
        const QByteArray idBytes = id.toUtf8();
        auto reader = m_source->open(id);
        for (auto chunk = co_await reader.begin(); chunk != reader.end(); co_await ++chunk) {
            if (!self)
                co_return;
            const QByteArray &bytes = *chunk;
            for (qsizetype offset = 0; offset < bytes.size(); offset += maxFrameFileBytes) {
                co_await waitWhilePaused(id);
                if (!self || m_closed)
                    co_return;
                if (idBytes.size() > maxIdentifierBytes)
                    throw StateError(QStringLiteral("File identifier is too long."));
                const qsizetype length = std::min(maxFrameFileBytes, bytes.size() - offset);
                QByteArray frame;
                frame.reserve(1 + idBytes.size() + length);
                frame.append(char(quint8(idBytes.size())));
                frame.append(idBytes);
                frame.append(bytes.constData() + offset, length);
                co_await sendBinaryWithBackpressure(std::move(frame));
                if (!self)
                    co_return;
            }
            // Lets control messages such as "pauseFile" in between chunks.
            co_await QCoro::sleepFor(0ms);
            if (!self || m_closed)
                co_return;
        }
        sendJson(controlMessage(QStringLiteral("fileEnd"), {{"id", id}}));
        m_pausedIds.remove(id);
        m_resumeWaiters.remove(id);
    } catch (const std::exception &) {
        // A serve that stops early sends nothing more for this file; the guest's download
        // stays pending until the session ends.
    }
}

QCoro::Task<> InternetPeerSession::waitWhilePaused(const QString &id)
{
    QPointer<InternetPeerSession> self(this);
    while (self && m_pausedIds.contains(id) && !m_closed) {
        auto &waiter = m_resumeWaiters[id];
        if (!waiter) {
            waiter = std::make_shared<QPromise<void>>();
            waiter->start();
        }
        co_await waiter->future();
    }
}

void InternetPeerSession::wakeResumeWaiter(const QString &id)
{
    if (const auto waiter = m_resumeWaiters.take(id))
        waiter->finish();
}

QCoro::Task<> InternetPeerSession::sendBinaryWithBackpressure(QByteArray frame)
{
    QPointer<InternetPeerSession> self(this);
    auto mine = std::make_shared<QPromise<void>>();
    mine->start();
    QFuture<void> previous = std::exchange(m_sendChain, mine->future());
    // The next queued send may go once this one is done, whatever its outcome.
    const auto signalDone = qScopeGuard([mine] { mine->finish(); });
    co_await previous;
    if (!self || m_closed || !channelOpen())
        throw StateError(notReady);
    m_bytesSinceCheck += frame.size();
    if (m_bytesSinceCheck >= bytesBetweenChecks) {
        while (m_channel->bufferedAmount() > bufferedAmountLimit && !m_closed) {
            co_await QCoro::sleepFor(bufferedAmountPoll);
            if (!self || !channelOpen())
                throw StateError(notReady);
        }
        m_bytesSinceCheck = 0;
    }
    co_await m_channel->sendBinary(std::move(frame));
}

void InternetPeerSession::publish(std::function<void()> emitter)
{
    if (m_notificationsClosed)
        return;
    QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}

void InternetPeerSession::failPendingDownloads()
{
    const auto pending = std::exchange(m_pendingDownloads, {});
    for (const auto &download : pending) {
        if (download->spoolPath && m_spool)
            m_spool->discard(*download->spoolPath);
        download->result.setException(
            std::make_exception_ptr(StateError(QStringLiteral("The session was closed."))));
        download->result.finish();
    }
}
