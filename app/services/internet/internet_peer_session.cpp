#include "services/internet/internet_peer_session.h"

#include "domain/errors.h"
#include "services/internet/internet_connection_path.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_peer_session_receiver.h"
#include "services/internet/internet_peer_session_sender.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

using namespace std::chrono_literals;
using PeerMessages::controlMessage;

namespace {

// Lets "sessionClosed" reach the guest before the channel goes down.
constexpr auto sessionClosedGrace = 100ms;
constexpr auto incomingFolderName = "incoming";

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
{
    m_expiryTimer.setSingleShot(true);
    connect(&m_expiryTimer, &QTimer::timeout, this, [this] {
        // Long lifetimes exceed one timer interval; re-arm until the end is really reached.
        if (QDateTime::currentDateTimeUtc() < m_expiresAt)
            watchExpiry();
        else
            close(true);
    });
    if (m_peerConnection)
        connect(m_peerConnection.get(), &PeerConnection::routeChanged, this,
            [this](ConnectionRoute route) {
                m_route = route;
                publish([this, route] { Q_EMIT routeChanged(route); });
            });
    const auto sendControl = [this](const QString &json) { sendJson(json); };
    if (m_isHost && m_source)
        m_sender = std::make_unique<InternetPeerSender>(
            *m_source, sendControl, [this](const QString &id, const FileSystemError &error) {
                if (const InternetSharedFile *file = m_source->file(id))
                    publish([this, file = *file, text = error.text()] {
                        Q_EMIT fileFailed(file, text);
                    });
            });
    if (!m_isHost) {
        m_receiver = std::make_unique<InternetPeerReceiver>(
            std::make_unique<DownloadSpool>(
                downloadFolder.isEmpty() ? defaultDownloadFolder() : std::move(downloadFolder)),
            sendControl, [this](const InternetDownloadProgress &progress) {
                publish([this, progress] { Q_EMIT downloadProgressed(progress); });
            });
    }
}

InternetPeerSession::~InternetPeerSession()
{
    // A session dropped without close: stop everything without notifying anyone.
    m_closed = true;
    m_notificationsClosed = true;
    if (m_sender)
        m_sender->stop();
    for (const auto &cancel : std::as_const(m_subscriptions))
        cancel();
    m_subscriptions.clear();
    if (m_receiver)
        m_receiver->failPendingDownloads();
    m_peerConnection.reset();
    m_receiver.reset();
}

QCoro::Task<InternetDownloadedFile> InternetPeerSession::download(InternetSharedFile file)
{
    if (m_isHost)
        throw StateError(QStringLiteral("The host cannot download its own file."));
    co_return co_await m_receiver->request(file);
}

void InternetPeerSession::pauseDownload(const InternetSharedFile &file)
{
    if (m_receiver)
        m_receiver->pause(file);
}

void InternetPeerSession::resumeDownload(const InternetSharedFile &file)
{
    if (m_receiver)
        m_receiver->resume(file);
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
    if (m_sender)
        m_sender->stop();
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
    if (m_receiver)
        m_receiver->failPendingDownloads();
    publish([this] { Q_EMIT notificationsClosed(); });
    m_notificationsClosed = true;
}

void InternetPeerSession::attachChannel(DataChannel *channel)
{
    m_channel = channel;
    if (m_sender)
        m_sender->setChannel(channel);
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
        m_failureText = connectionFailureText(
            m_peerConnection ? m_peerConnection->failureCause() : ConnectionFailureCause::Unknown);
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

QString InternetPeerSession::failureText() const
{
    return m_failureText.isEmpty() ? connectionFailureText(ConnectionFailureCause::Unknown)
                                   : m_failureText;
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
        throw StateError(PeerMessages::notReady());
    // Every control message is small by construction; a larger one is a fault of ours.
    if (json.toUtf8().size() > dataChannelMessageLimit)
        throw std::length_error("A control message exceeds the channel's message limit.");
    watchSend(m_channel, m_channel->sendText(json));
}

QCoro::Task<> InternetPeerSession::watchSend(QPointer<DataChannel> channel, QCoro::Task<> send)
{
    QPointer<InternetPeerSession> self(this);
    try {
        co_await std::move(send);
    } catch (const std::exception &) {
        if (self)
            abandonChannel(channel);
    }
}

QCoro::Task<> InternetPeerSession::abandonChannel(QPointer<DataChannel> channel)
{
    // A message the open channel refused leaves the peer waiting for what never comes: end
    // the connection so that it sees why. A closed channel reports itself.
    if (m_closed || !channel || channel != m_channel || channel->state() != DataChannelState::Open)
        co_return;
    QPointer<InternetPeerSession> self(this);
    co_await channel->close();
    if (self)
        setState(InternetConnectionState::Failed);
}

void InternetPeerSession::onChannelStateChanged(DataChannelState state)
{
    if (m_receiver)
        m_receiver->setChannelOpen(state == DataChannelState::Open);
    if (state == DataChannelState::Open) {
        setState(InternetConnectionState::Connected);
        try {
            sendJson(QLatin1String(PeerMessages::readyText));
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
    if (!m_source || m_sendingManifest)
        return;
    if (!channelOpen())
        throw StateError(PeerMessages::notReady());
    sendManifestMessages();
}

QCoro::Task<> InternetPeerSession::sendManifestMessages()
{
    QPointer<InternetPeerSession> self(this);
    const QPointer<DataChannel> channel = m_channel;
    const QList<QByteArray> messages = m_source->manifestMessages();
    m_sendingManifest = true;
    const auto usable = [&] {
        return self && !m_closed && channel && channel == m_channel
            && channel->state() == DataChannelState::Open;
    };
    try {
        for (const QByteArray &message : messages) {
            if (!usable())
                break;
            co_await channel->sendText(QString::fromUtf8(message));
            while (usable() && channel->bufferedAmount() > PeerMessages::bufferedAmountLimit)
                co_await QCoro::sleepFor(PeerMessages::bufferedAmountPoll);
        }
    } catch (const std::exception &) {
        if (self)
            abandonChannel(channel);
    }
    if (self)
        m_sendingManifest = false;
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
    if (text == QLatin1String(PeerMessages::readyText)) {
        // Answered once per channel, and a list still being sent is the answer already.
        if (m_isHost && m_readyAnsweredFor != m_channel) {
            m_readyAnsweredFor = m_channel;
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
        if (auto files = m_manifestAssembly.takeManifest(message))
            publishFiles(std::move(*files));
    } else if (type == QLatin1String("manifestPart")) {
        if (auto files = m_manifestAssembly.takePart(message))
            publishFiles(std::move(*files));
    } else if (type == QLatin1String("sessionClosed")) {
        publishFiles({});
        close(false);
    } else if (m_isHost) {
        if (!idValue.isString() || !m_sender)
            return;
        if (type == QLatin1String("requestFile")) {
            announceRequest(id);
            m_sender->serve(id);
        } else if (type == QLatin1String("pauseFile")) {
            m_sender->pause(id);
        } else if (type == QLatin1String("resumeFile")) {
            m_sender->resume(id);
        }
    } else {
        if (!idValue.isString())
            return;
        if (type == QLatin1String("fileStart")) {
            if (const auto size = PeerMessages::jsonInteger(message.value(QLatin1String("size"))))
                m_receiver->handleFileStart(id, *size);
        } else if (type == QLatin1String("fileEnd")) {
            m_receiver->handleFileEnd(id);
        } else if (type == QLatin1String("fileError")) {
            m_receiver->handleFileError(id, message.value(QLatin1String("reason")).toString(),
                message.value(QLatin1String("detail")).toString());
        }
    }
}

void InternetPeerSession::handleFrame(const QByteArray &frame)
{
    if (m_closed || !m_receiver)
        return;
    m_receiver->handleFrame(frame);
}

void InternetPeerSession::announceRequest(const QString &id)
{
    if (const InternetSharedFile *file = m_source->file(id))
        publish([this, file = *file] { Q_EMIT fileRequested(file); });
}

void InternetPeerSession::publish(std::function<void()> emitter)
{
    if (m_notificationsClosed)
        return;
    QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}
