/*
 * Runs one end of an Internet share: a host with several guests, or a guest with one host. Each
 * connection is a PeerLink, first connections in m_links and additional lanes in m_lanes; signals
 * find their link again by pointer. An opened channel sends its greeting and starts the heartbeat.
 * Text and frames then reach the link's sender on the host or the one receiver on the guest. Lost
 * links leave through loseLink, after which a guest can be given a new connection. Notifications
 * are queued, and close ends everything once.
 */
#include "services/internet/internet_peer_session.h"

#include "domain/errors.h"
#include "services/internet/download_spool_area.h"
#include "services/internet/internet_connection_path.h"
#include "services/internet/internet_peer_session_link.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_peer_session_receiver.h"
#include "services/internet/internet_peer_session_sender.h"
#include "services/internet/internet_peer_session_spool.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>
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
// A guest silent this long is shown as reconnecting until it is judged lost.
constexpr auto silentShownAfter = 2s;
// A guest that has not greeted this long after its channel opened is listed without a name.
constexpr auto greetingWait = 2s;
// Weight of the newest second in the shown sending rate.
constexpr double rateSmoothing = 0.5;
constexpr int guestIdBytes = 16;
// A heartbeat tick this much later than due means this thread itself was held up.
constexpr auto stallTolerance = 2 * PeerMessages::heartbeatInterval;

QString defaultDownloadFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
        .filePath(QLatin1String(incomingFolderName));
}

QString newGuestId()
{
    // Left uninitialized because the system generator fills all of it on the next line. Sixteen
    // bytes become 24 Base64 characters, 22 without the two padding signs.
    QByteArray bytes(guestIdBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

double InternetDownloadProgress::fraction() const
{
    // An empty download counts as complete, which also avoids dividing zero by zero. Otherwise 300
    // of 1200 bytes gives 0.25.
    if (totalBytes == 0)
        return 1.0;
    return std::clamp(double(receivedBytes) / double(totalBytes), 0.0, 1.0);
}

// The role decides what exists: a guest gets its id and the receiver, a host gets a sender per
// connection if it has a source. The expiry timer is only prepared here and starts with
// watchExpiry.
InternetPeerSession::InternetPeerSession(InternetJoinToken token, bool isHost, QDateTime expiresAt,
    std::unique_ptr<PeerConnection> peerConnection, InternetRecordCleanup record,
    std::optional<InternetShareSource> source, QString downloadFolder, QObject *parent)
    : QObject(parent)
    , m_token(std::move(token))
    , m_isHost(isHost)
    , m_expiresAt(std::move(expiresAt))
    , m_record(std::move(record))
    , m_source(std::move(source))
    , m_laneLimit(isHost ? maxLanes : automaticLanes)
{
    m_expiryTimer.setSingleShot(true);
    connect(&m_expiryTimer, &QTimer::timeout, this, [this] {
        // Long lifetimes exceed one timer interval; re-arm until the end is really reached.
        if (QDateTime::currentDateTimeUtc() < m_expiresAt)
            watchExpiry();
        else
            close(true);
    });
    m_heartbeat.setInterval(PeerMessages::heartbeatInterval);
    connect(&m_heartbeat, &QTimer::timeout, this, &InternetPeerSession::beat);
    if (!m_isHost) {
        // Made once per session and sent in each greeting, so a guest that comes back on a new
        // connection is recognised by the host.
        m_guestId = newGuestId();
        const QString folder = downloadFolder.isEmpty() ? defaultDownloadFolder() : downloadFolder;
        // Claimed before the spool starts sweeping, which passes over an area in use.
        auto kept = KeptDownloadArea::claim(folder, m_token.sessionId(), m_expiresAt);
        m_receiver = std::make_unique<InternetPeerReceiver>(
            std::make_unique<DownloadSpool>(folder), std::move(kept),
            [this](int lane, const QString &json) { sendGuestJson(lane, json); },
            [this](const InternetDownloadProgress &progress) {
                publish([this, progress] { Q_EMIT downloadProgressed(progress); });
            });
    }
    if (peerConnection)
        addPeerConnection(std::move(peerConnection));
}

InternetPeerSession::~InternetPeerSession()
{
    // A session dropped without close: stop everything without notifying anyone.
    m_closed = true;
    // Set together with m_closed before anything is stopped, so that callbacks set off by the
    // steps below neither act on the session nor queue a signal.
    m_notificationsClosed = true;
    for (PeerLink *link : allLinks()) {
        if (link->sender)
            link->sender->stop();
    }
    for (const auto &cancel : std::as_const(m_subscriptions))
        cancel();
    m_subscriptions.clear();
    if (m_receiver)
        m_receiver->failPendingDownloads();
    m_lanes.clear();
    m_links.clear();
    m_receiver.reset();
}

PeerConnection *InternetPeerSession::peerConnection() const
{
    const PeerLink *link = newestLink();
    return link ? link->connection.get() : nullptr;
}

// Lanes are kept in their own list and do not count: a guest with one first connection and three
// lanes is one guest.
int InternetPeerSession::connectedGuestCount() const
{
    return int(std::count_if(m_links.begin(), m_links.end(),
        [this](const auto &link) { return link->wasOpen && channelOpen(*link); }));
}

// A host has no receiver, so the role is checked before the pointer is used.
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

// Goes in stages: tell the guests, stop timers and senders, close the links, remove the record,
// publish the end. The session can be destroyed during any wait, so self is tested after each one
// before a member is touched.
QCoro::Task<> InternetPeerSession::close(bool notifyPeer)
{
    if (m_closeStarted)
        co_return;
    // Bars a second close and keeps loseLink from working on the lists. m_closed follows only
    // after the grace period, so messages that arrive until then are still handled.
    m_closeStarted = true;
    QPointer<InternetPeerSession> self(this);

    if (notifyPeer && m_isHost) {
        bool told = false;
        for (const auto &link : m_links) {
            if (!channelOpen(*link))
                continue;
            try {
                sendJson(*link, controlMessage(QStringLiteral("sessionClosed")));
                told = true;
            } catch (const std::exception &) {
                // That guest then sees its channel close instead.
            }
        }
        // The wait is skipped when no guest could be told, as there is no message left to deliver.
        if (told) {
            co_await QCoro::sleepFor(sessionClosedGrace);
            if (!self)
                co_return;
        }
    }

    m_closed = true;
    m_heartbeat.stop();
    m_expiryTimer.stop();
    for (PeerLink *link : allLinks()) {
        if (link->sender)
            link->sender->stop();
    }
    // The list is emptied before the cancels run, so none of them can run a second time from the
    // destructor.
    const auto subscriptions = std::exchange(m_subscriptions, {});
    for (const auto &cancel : subscriptions)
        cancel();

    // The closed connections stay with the session until it goes.
    const std::size_t laneCount = m_lanes.size();
    // Walked by index with the size tested anew, since the list may change while a close is
    // awaited and an iterator would then be invalid. The count taken beforehand keeps links added
    // meanwhile out of the loop.
    for (std::size_t index = 0; index < laneCount && index < m_lanes.size(); ++index) {
        co_await closeLink(*m_lanes[index]);
        if (!self)
            co_return;
    }
    const std::size_t linkCount = m_links.size();
    for (std::size_t index = 0; index < linkCount && index < m_links.size(); ++index) {
        co_await closeLink(*m_links[index]);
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

    // The entries stay in the list as gone instead of being removed, so the final notification
    // still shows what each guest received.
    for (InternetGuest &guest : m_guests) {
        guest.state = InternetGuestState::Gone;
        guest.fileName.clear();
        guest.bytesPerSecond = 0;
    }
    publishGuests();
    m_files.clear();
    // Assigned directly because setState refuses all changes once m_closed is set.
    m_state = InternetConnectionState::Closed;
    publish([this] { Q_EMIT stateChanged(InternetConnectionState::Closed); });
    publish([this] { Q_EMIT manifestChanged({}); });
    if (m_receiver)
        m_receiver->failPendingDownloads();
    // Queued calls to one object run in the order they were posted, so this arrives after the
    // final state and list. The flag set next drops whatever is published later.
    publish([this] { Q_EMIT notificationsClosed(); });
    m_notificationsClosed = true;
}

// Disconnects each object from the session before closing it, so that the closing does not come
// back as a lost link. The caller must keep the link alive until this completes.
QCoro::Task<> InternetPeerSession::closeLink(PeerLink &link)
{
    if (link.sender)
        link.sender->stop();
    if (link.channel) {
        link.channel->disconnect(this);
        co_await link.channel->close();
    }
    if (link.connection) {
        link.connection->disconnect(this);
        co_await link.connection->close();
    }
}

// Takes the link over into its own coroutine, so callers go on without waiting and the link is
// destroyed when the closing is done. They remove it from its list first; linkOf then finds
// nothing and late signals are ignored.
QCoro::Task<> InternetPeerSession::retireLink(std::unique_ptr<PeerLink> link)
{
    // A link is often lost from inside its own channel's or sender's calls: it goes once they
    // returned.
    if (link->sender)
        link->sender->stop();
    co_await QCoro::sleepFor(0ms);
    co_await closeLink(*link);
}

void InternetPeerSession::addPeerConnection(std::unique_ptr<PeerConnection> connection)
{
    // A host skips this and keeps its earlier connections: each new one is appended, and the last
    // in the list is the one that newestLink returns.
    if (!m_isHost) {
        // A guest has one connection; the one it replaces is over, and its lanes with it.
        auto lanes = std::exchange(m_lanes, {});
        for (auto &lane : lanes)
            retireLink(std::move(lane));
        auto previous = std::exchange(m_links, {});
        for (auto &link : previous)
            retireLink(std::move(link));
        noteLaneCount();
        m_lanesRefused = false;
    }
    auto link = std::make_unique<PeerLink>();
    // Identifies the link for as long as the session lives. Lanes name their first connection by
    // it, and beat uses it to find links again, where a stored pointer could be dangling.
    link->serial = m_nextSerial++;
    link->connection = std::move(connection);
    wireConnection(*link);
    connect(
        link->connection.get(), &PeerConnection::routeChanged, this, [this](ConnectionRoute route) {
            m_route = route;
            publish([this, route] { Q_EMIT routeChanged(route); });
        });
    link->sender = makeSender(*link);
    m_links.push_back(std::move(link));
}

// The handler holds the connection, not the link, and looks the owner up when the signal arrives.
// Once the link has been lost the lookup is empty and the state is ignored.
void InternetPeerSession::wireConnection(PeerLink &link)
{
    connect(link.connection.get(), &PeerConnection::connectionStateChanged, this,
        [this, connection = link.connection.get()](PeerConnectionState state) {
            if (PeerLink *owner = linkOf(connection))
                onPeerConnectionState(*owner, state);
        });
}

// Returns null for a guest and for a host without a source; the host's message handler therefore
// tests for a sender. The raw link pointer in the callbacks holds because the link owns the sender
// that calls them.
std::unique_ptr<InternetPeerSender> InternetPeerSession::makeSender(PeerLink &link)
{
    if (!m_isHost || !m_source)
        return nullptr;
    // A retired link, and its sender, may outlive the session by a send still under way.
    PeerLink *raw = &link;
    const QPointer<InternetPeerSession> self(this);
    return std::make_unique<InternetPeerSender>(
        *m_source,
        [self, raw](const QString &json) {
            if (!self)
                throw StateError(PeerMessages::notReady());
            self->sendJson(*raw, json);
        },
        [self](const QString &id, const FileSystemError &error) {
            // The file is looked up now and copied into the notification, since the signal goes
            // out later and must not depend on a pointer into the source.
            const InternetSharedFile *file = self ? self->m_source->file(id) : nullptr;
            if (file)
                self->publish([session = self.data(), file = *file, text = error.text()] {
                    Q_EMIT session->fileFailed(file, text);
                });
        },
        [self, raw](const InternetServeProgress &progress) {
            if (self)
                self->noteSent(*raw, progress);
        });
}

// An unknown or already lost connection is ignored. The link leaves the list before it is retired,
// so updateHostState no longer counts it.
void InternetPeerSession::dropPeerConnection(PeerConnection *connection)
{
    const auto found = std::find_if(m_links.begin(), m_links.end(),
        [connection](const auto &link) { return link->connection.get() == connection; });
    if (found == m_links.end())
        return;
    std::unique_ptr<PeerLink> link = std::move(*found);
    m_links.erase(found);
    retireLink(std::move(link));
    updateHostState();
}

void InternetPeerSession::attachChannel(DataChannel *channel)
{
    PeerLink *link = newestLink();
    if (!link || !channel)
        return;
    wireChannel(*link, channel);
}

void InternetPeerSession::wireChannel(PeerLink &link, DataChannel *channel)
{
    link.channel = channel;
    // The sender gets the channel before any message is wired through, so that a first request
    // already finds it in place.
    if (link.sender)
        link.sender->setChannel(channel);
    connect(channel, &DataChannel::stateChanged, this, [this, channel](DataChannelState state) {
        if (PeerLink *owner = linkOf(channel))
            onChannelStateChanged(*owner, state);
    });
    connect(channel, &DataChannel::textReceived, this, [this, channel](const QString &text) {
        if (PeerLink *owner = linkOf(channel))
            handleText(*owner, text);
    });
    connect(channel, &DataChannel::binaryReceived, this, [this, channel](const QByteArray &frame) {
        if (PeerLink *owner = linkOf(channel))
            handleFrame(*owner, frame);
    });
    // A channel that is open when attached sends no further signal for it, so the opening is run
    // by hand. Should one arrive all the same, wasOpen keeps the greeting from going out twice.
    if (channel->state() == DataChannelState::Open)
        onChannelStateChanged(link, DataChannelState::Open);
}

void InternetPeerSession::onPeerConnectionState(PeerLink &link, PeerConnectionState state)
{
    if (m_closed)
        return;
    // Kept for the next beat, which shows the guest as reconnecting while this holds; any other
    // state clears it again. The link itself is not given up for a passing interruption.
    link.disconnected = state == PeerConnectionState::Disconnected;
    if (link.lane > 0) {
        if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed)
            dropLane(link, true);
        return;
    }
    if (m_isHost) {
        // For a guest that was in, only failed and closed mean a loss. Other changes merely mark
        // the list, and the next beat publishes it.
        if (link.wasOpen) {
            if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed)
                loseLink(link);
            else
                m_guestsChanged = true;
            return;
        }
        // The handshake of the next guest: a failure there is the matchmaker's to retry, and
        // the host is told why that guest could not get in.
        if (state == PeerConnectionState::Connecting && connectedGuestCount() == 0) {
            setState(InternetConnectionState::Connecting);
        } else if (state == PeerConnectionState::Failed) {
            publish([this, text = connectionFailureText(link.connection->failureCause())] {
                Q_EMIT guestCouldNotConnect(text);
            });
            updateHostState();
        }
        return;
    }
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
        // Once a guest was in, every failure is a connection to make again.
        if (m_wasConnected) {
            loseLink(link);
        } else {
            m_failureText = connectionFailureText(link.connection->failureCause());
            setState(InternetConnectionState::Failed);
        }
        break;
    case PeerConnectionState::New:
    // Neither state moves a guest's session by itself; the loss of an open connection is noticed
    // by its channel closing or by silence.
    case PeerConnectionState::Closed:
        break;
    }
}

// Repeated states are swallowed, so callers may report freely, and once m_closed is set no late
// callback can replace the final state.
void InternetPeerSession::setState(InternetConnectionState state)
{
    if (m_closed || state == m_state)
        return;
    m_state = state;
    publish([this, state] { Q_EMIT stateChanged(state); });
}

// Derives the host's state from the guests present. Preparing and failed are left alone while
// nobody is connected, as the absence of guests alone does not end them.
void InternetPeerSession::updateHostState()
{
    if (!m_isHost || m_closed)
        return;
    if (connectedGuestCount() > 0)
        setState(InternetConnectionState::Connected);
    else if (m_state != InternetConnectionState::Preparing
        && m_state != InternetConnectionState::Failed)
        setState(InternetConnectionState::WaitingForPeer);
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

// The timer takes an int of milliseconds, about 24.8 days. A share of 30 days first waits that
// long, and the timeout handler then re-arms for the remaining 5.2 or so. An end already past is
// clamped to 0 and fires at the next turn of the event loop.
void InternetPeerSession::watchExpiry()
{
    const qint64 remaining = QDateTime::currentDateTimeUtc().msecsTo(m_expiresAt);
    m_expiryTimer.start(int(std::clamp<qint64>(remaining, 0, INT_MAX)));
}

// Hands over a cancel function that is run once, by close or by the destructor, whichever comes
// first.
void InternetPeerSession::keepSubscription(std::function<void()> cancel)
{
    m_subscriptions.append(std::move(cancel));
}

InternetPeerSession::PeerLink *InternetPeerSession::newestLink() const
{
    return m_links.empty() ? nullptr : m_links.back().get();
}

// Searches first connections and lanes alike. Null means that the link was lost in the meantime,
// and the signal handlers then do nothing.
InternetPeerSession::PeerLink *InternetPeerSession::linkOf(const DataChannel *channel) const
{
    for (PeerLink *link : allLinks()) {
        if (link->channel == channel)
            return link;
    }
    return nullptr;
}

InternetPeerSession::PeerLink *InternetPeerSession::linkOf(const PeerConnection *connection) const
{
    for (PeerLink *link : allLinks()) {
        if (link->connection.get() == connection)
            return link;
    }
    return nullptr;
}

InternetPeerSession::PeerLink *InternetPeerSession::linkWithSerial(quint64 serial) const
{
    for (PeerLink *link : allLinks()) {
        if (link->serial == serial)
            return link;
    }
    return nullptr;
}

// Both values are needed: on a host, two guests can each have a lane 2, and only the serial of the
// first connection tells them apart.
InternetPeerSession::PeerLink *InternetPeerSession::laneOf(const PeerLink &control, int lane) const
{
    for (const auto &link : m_lanes) {
        if (link->controlSerial == control.serial && link->lane == lane)
            return link.get();
    }
    return nullptr;
}

// The returned list is a snapshot of pointers the session still owns. Whoever loses links while
// walking it must look the rest up again, because losing a first connection takes its lanes along.
std::vector<InternetPeerSession::PeerLink *> InternetPeerSession::allLinks() const
{
    std::vector<PeerLink *> links;
    links.reserve(m_links.size() + m_lanes.size());
    for (const auto &link : m_links)
        links.push_back(link.get());
    for (const auto &lane : m_lanes)
        links.push_back(lane.get());
    return links;
}

bool InternetPeerSession::channelOpen(const PeerLink &link) const
{
    return link.channel && link.channel->state() == DataChannelState::Open;
}

// Throws at once when the channel is not open or the text is too large. Trouble during the sending
// itself appears only later and is handled by watchSend, so a normal return does not mean that the
// message was delivered.
void InternetPeerSession::sendJson(PeerLink &link, const QString &json)
{
    if (!channelOpen(link))
        throw StateError(PeerMessages::notReady());
    // Every control message is small by construction; a larger one is a fault of ours.
    if (json.toUtf8().size() > dataChannelMessageLimit)
        throw std::length_error("A control message exceeds the channel's message limit.");
    watchSend(link.channel, link.channel->sendText(json));
}

// Lane 0 stands for the first connection, higher numbers for a lane of it. A lane that is gone
// throws instead of falling back to the first connection.
void InternetPeerSession::sendGuestJson(int lane, const QString &json)
{
    PeerLink *link = newestLink();
    if (link && lane > 0)
        link = laneOf(*link, lane);
    if (!link)
        throw StateError(PeerMessages::notReady());
    sendJson(*link, json);
}

// Runs detached from sendJson. The send is passed as a parameter so that this coroutine's frame
// owns it until it finishes.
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
    if (m_closed || !channel || !linkOf(channel) || channel->state() != DataChannelState::Open)
        co_return;
    QPointer<InternetPeerSession> self(this);
    co_await channel->close();
    if (!self)
        co_return;
    // Looked up anew, because the channel's own closing signal may have removed the link during
    // the wait; losing it twice is thus avoided.
    if (PeerLink *link = linkOf(channel))
        loseLink(*link);
}

void InternetPeerSession::onChannelStateChanged(PeerLink &link, DataChannelState state)
{
    if (m_closed)
        return;
    if (link.lane > 0) {
        // The exchange marks the lane as opened and tells whether it was before, so laneOpened
        // runs once per lane even if the signal repeats.
        if (state == DataChannelState::Open && !std::exchange(link.wasOpen, true))
            laneOpened(link);
        else if (state == DataChannelState::Closed)
            dropLane(link, true);
        return;
    }
    if (state == DataChannelState::Open) {
        if (std::exchange(link.wasOpen, true))
            return;
        link.lastHeard = std::chrono::steady_clock::now();
        link.openedAt = link.lastHeard;
        if (!m_heartbeat.isActive()) {
            // Set along with the start, since a value from before would make the first beat look
            // like a stall of this thread.
            m_lastBeat = link.lastHeard;
            m_heartbeat.start();
        }
        // The connection is this guest's now, whatever becomes of its first messages.
        if (m_isHost)
            clearHandshake();
        // The ready text goes first, then the list from a host or the greeting from a guest, and
        // the heartbeat last. The try covers them together: if one cannot be sent, the channel is
        // gone and the rest would fail too.
        try {
            sendJson(link, QLatin1String(PeerMessages::readyText));
            if (m_isHost) {
                sendManifest(link);
            } else {
                sendJson(link,
                    controlMessage(QStringLiteral("hello"),
                        {{"guestId", m_guestId},
                            {"device",
                                QSysInfo::prettyProductName().left(
                                    PeerMessages::greetingTextLength)}}));
            }
            // The first heartbeat at once: a peer that vanishes within the first second is
            // still judged by its silence.
            sendJson(link, controlMessage(QStringLiteral("heartbeat")));
        } catch (const std::exception &) {
            // The channel went away again; its closing is reported on its own.
        }
        if (m_isHost) {
            updateHostState();
        } else {
            m_wasConnected = true;
            setState(InternetConnectionState::Connected);
            // Told last, so that whatever the receiver sends from here on follows the greeting on
            // the channel.
            m_receiver->setChannelOpen(true);
        }
    } else if (state == DataChannelState::Closed) {
        // The offered connection's handshake failing is the matchmaker's to retry.
        if (m_isHost && !link.wasOpen)
            return;
        loseLink(link);
    }
}

// All ways of losing a link meet here: silence, a closed channel, a failed connection, a refused
// message or a guest's goodbye. A host marks the guest and goes on with the others; a guest
// becomes disconnected and reports the loss.
void InternetPeerSession::loseLink(PeerLink &link)
{
    // A closing session closes every connection itself.
    if (m_closeStarted)
        return;
    if (link.lane > 0) {
        dropLane(link, true);
        return;
    }
    dropLanesOf(link);
    const auto found = std::find_if(m_links.begin(), m_links.end(),
        [&link](const auto &owned) { return owned.get() == &link; });
    if (found == m_links.end())
        return;
    // Ownership moves out of the list before anything is published or retired, so lookups made by
    // later steps no longer find the link. The object itself lives on in lost, which guestOf still
    // reads.
    std::unique_ptr<PeerLink> lost = std::move(*found);
    m_links.erase(found);
    if (m_isHost) {
        if (InternetGuest *guest = guestOf(*lost)) {
            guest->state = InternetGuestState::Gone;
            guest->fileName.clear();
            guest->bytesPerSecond = 0;
            publishGuests();
        }
        retireLink(std::move(lost));
        updateHostState();
        return;
    }
    retireLink(std::move(lost));
    // The receiver hears of it before the state changes, so a listener that reacts to the loss
    // finds the downloads already informed.
    m_receiver->setChannelOpen(false);
    setState(InternetConnectionState::Disconnected);
    publish([this] { Q_EMIT connectionLost(); });
}

// Sends the heartbeats, measures silence and refreshes the guest entries in one pass over the
// links. Losses are carried out after the pass, because loseLink would invalidate pointers still
// to be visited.
void InternetPeerSession::beat()
{
    if (m_closed)
        return;
    const auto now = std::chrono::steady_clock::now();
    // After a stall of this thread the messages that arrived meanwhile still wait in its
    // queue: silence is not judged until they have been read.
    const bool stalled = now - std::exchange(m_lastBeat, now) > stallTolerance;
    std::vector<PeerLink *> silent;
    for (PeerLink *link : allLinks()) {
        if (!channelOpen(*link))
            continue;
        try {
            sendJson(*link, controlMessage(QStringLiteral("heartbeat")));
        } catch (const std::exception &) {
        }
        // Starts the silence anew for this link: a stall of 20 seconds here says nothing about the
        // peer, which gets the full limit again.
        if (stalled)
            link->lastHeard = now;
        const auto quiet = now - link->lastHeard;
        // Applies only to a peer that has sent a heartbeat before; one that sends none could be
        // idle and would otherwise be taken for lost.
        if (link->heardHeartbeat && quiet >= PeerMessages::silenceLimit)
            silent.push_back(link);
        if (link->lane > 0)
            continue;
        // A guest that did not greet soon after its channel opened never will. Not at the first
        // beat: that may come a moment after the opening, before the greeting was read.
        if (m_isHost && link->guestNumber == 0 && now - link->openedAt >= greetingWait)
            greet(*link, {});
        if (InternetGuest *guest = guestOf(*link)) {
            const bool shownSilent
                = link->disconnected || (link->heardHeartbeat && quiet >= silentShownAfter);
            const auto state
                = shownSilent ? InternetGuestState::Reconnecting : InternetGuestState::Connected;
            // Mixes the newest rate with the shown one in equal halves. A shown 1000 bytes per
            // second with 3000 measured gives 2000; if nothing more is sent, the next beats show
            // 1000, 500 and so on. The exchange also resets the counter for the coming interval.
            const double rate = rateSmoothing * double(std::exchange(link->sentSinceBeat, 0))
                    / std::chrono::duration<double>(PeerMessages::heartbeatInterval).count()
                + (1 - rateSmoothing) * guest->bytesPerSecond;
            // Starts at one for the first connection itself, so a guest without open lanes is
            // shown with one.
            int lanes = 1;
            for (const auto &lane : m_lanes)
                lanes += lane->controlSerial == link->serial && channelOpen(*lane) ? 1 : 0;
            if (guest->state != state || guest->bytesPerSecond != rate || guest->lanes != lanes)
                m_guestsChanged = true;
            guest->lanes = lanes;
            guest->state = state;
            // Halving alone would approach zero very slowly and mark the list as changed at each
            // beat; cutting values below 1 lets an idle guest settle.
            guest->bytesPerSecond = rate < 1 ? 0 : rate;
        }
    }
    // Losing a first connection takes its lanes along: each is looked up again.
    std::vector<quint64> silentSerials;
    // Serials replace the pointers before the first loss, as a lane in this list may be destroyed
    // together with its first connection.
    for (PeerLink *link : silent)
        silentSerials.push_back(link->serial);
    for (const quint64 serial : silentSerials) {
        if (PeerLink *link = linkWithSerial(serial))
            loseLink(*link);
    }
    dropLateLanes();
    if (!m_isHost)
        growLanes();
    // Collects the small changes since the last beat, such as send progress, into one
    // notification, so a fast transfer does not flood the listeners.
    if (std::exchange(m_guestsChanged, false))
        publishGuests();
}

void InternetPeerSession::greet(PeerLink &link, const QJsonObject &message)
{
    // The first greeting counts. If beat has already listed the guest without a name, a hello that
    // comes later changes nothing.
    if (link.guestNumber > 0)
        return;
    const QJsonValue idValue = message.value(QLatin1String("guestId"));
    // The guest wrote this text: anything but a string reads as empty, and a long one is cut, so
    // that an entry stays small.
    const QString guestId = idValue.isString()
        ? idValue.toString().left(PeerMessages::greetingTextLength)
        : QString();
    const QJsonValue deviceValue = message.value(QLatin1String("device"));
    const QString device = deviceValue.isString()
        ? deviceValue.toString().left(PeerMessages::greetingTextLength)
        : QString();
    const auto known
        = guestId.isEmpty() ? m_guestNumbers.constEnd() : m_guestNumbers.constFind(guestId);
    if (known != m_guestNumbers.constEnd()) {
        // The same guest back again keeps its entry.
        link.guestNumber = *known;
    } else {
        InternetGuest entry;
        // Numbers start at 1 and equal the position plus one: the third guest has number 3 and
        // sits at index 2. Entries must therefore keep their place, and 0 is free to mean a link
        // that has not been greeted.
        entry.number = int(m_guests.size()) + 1;
        entry.connectedSince = QDateTime::currentDateTimeUtc();
        m_guests.append(entry);
        link.guestNumber = entry.number;
        // A guest without an id cannot be recognised later, so it gets a fresh entry each time it
        // connects.
        if (!guestId.isEmpty())
            m_guestNumbers.insert(guestId, entry.number);
    }
    InternetGuest &guest = m_guests[link.guestNumber - 1];
    guest.state = InternetGuestState::Connected;
    // A returning guest that names no device keeps the name it gave before.
    if (!device.isEmpty())
        guest.device = device;
    publishGuests();
}

// Points into the list, so use it at once: appending a guest may move the entries. Do not write
// through it after publishGuests either, since the published copy shares its data with the list
// until one of them is changed through QList.
InternetGuest *InternetPeerSession::guestOf(const PeerLink &link)
{
    if (link.guestNumber <= 0 || link.guestNumber > m_guests.size())
        return nullptr;
    return &m_guests[link.guestNumber - 1];
}

void InternetPeerSession::noteSent(PeerLink &link, const InternetServeProgress &progress)
{
    // A lane's bytes are its guest's, counted with its first connection.
    PeerLink *control = link.lane > 0 ? linkWithSerial(link.controlSerial) : &link;
    InternetGuest *guest = control ? guestOf(*control) : nullptr;
    if (!guest)
        return;
    // The first report of a serve is where it starts: a resumed file counts from its offset.
    const auto previous = link.fileSent.constFind(progress.id);
    // Counts the step since the last report on this link. A file resumed at 5000 first reports
    // 5000 and adds 0, then 8000 adds 3000. A restart further back would be negative and is held
    // at 0.
    const qint64 added = previous == link.fileSent.constEnd()
        ? 0
        : std::max<qint64>(0, progress.sentUpTo - *previous);
    link.fileSent.insert(progress.id, progress.sentUpTo);
    control->sentSinceBeat += added;
    guest->bytesSent += added;
    if (progress.finished)
        link.fileSent.remove(progress.id);
    const InternetSharedFile *file = m_source ? m_source->file(progress.id) : nullptr;
    qint64 fileSentBytes = progress.sentUpTo;
    bool fileComplete = progress.finished;
    // A file sent in parts, over several lanes and connections, is complete once what was sent
    // of it, parts cut short included, makes it whole; until then its progress is what was sent
    // of it, not where the part that reported last has got to.
    if (progress.part) {
        // Kept by guest number and file id rather than by link, so parts sent over different
        // lanes, or before and after a reconnect, add up.
        auto &parts = m_partsSent[guest->number];
        ByteRanges &sent = parts[progress.id];
        sent.add(progress.from, progress.sentUpTo);
        fileSentBytes = sent.total();
        // With a file of 100 bytes, a finished part from 0 to 50 is not enough. When the part from
        // 50 to 100 finishes too, the whole is covered and the entry is dropped, so that sending
        // the file again starts from nothing.
        fileComplete = progress.finished && sent.covers(0, progress.size);
        if (fileComplete)
            parts.remove(progress.id);
    }
    if (fileComplete) {
        ++guest->filesCompleted;
        guest->fileName.clear();
        guest->fileSentBytes = 0;
        guest->fileSize = 0;
        publishGuests();
        return;
    }
    guest->fileName = file ? file->relativePath() : QString();
    guest->fileSentBytes = fileSentBytes;
    guest->fileSize = progress.size;
    // Only marked, not published: progress reports come often, and the next beat sends them on
    // together.
    m_guestsChanged = true;
}

void InternetPeerSession::publishGuests()
{
    // The whole list goes out here, so changes noted earlier are included and need no second
    // notification.
    m_guestsChanged = false;
    publish([this, guests = m_guests] { Q_EMIT guestsChanged(guests); });
}

// A list already on its way is not started again, as its pages would mix with those of the second
// one. The sending runs on by itself; only a closed channel is reported to the caller.
void InternetPeerSession::sendManifest(PeerLink &link)
{
    if (!m_source || link.sendingManifest)
        return;
    if (!channelOpen(link))
        throw StateError(PeerMessages::notReady());
    sendManifestMessages(link.channel);
}

QCoro::Task<> InternetPeerSession::sendManifestMessages(QPointer<DataChannel> channel)
{
    QPointer<InternetPeerSession> self(this);
    QList<QByteArray> messages = m_source->manifestMessages();
    // The lane limit is added to the first message alone, which is where the guest reads it.
    if (!messages.isEmpty())
        messages.first() = ManifestPages::withLanes(messages.first(), m_laneLimit);
    // Finds the link afresh at each use, because the session, the channel or the link may go
    // during a wait. In usable it is asked first, so m_closed is read only while the session still
    // exists.
    const auto link = [&]() -> PeerLink * { return self && channel ? linkOf(channel) : nullptr; };
    const auto usable
        = [&] { return link() && !m_closed && channel->state() == DataChannelState::Open; };
    if (PeerLink *owner = link())
        owner->sendingManifest = true;
    try {
        for (const QByteArray &message : messages) {
            if (!usable())
                break;
            co_await channel->sendText(QString::fromUtf8(message));
            // Waits until the channel has drained to the limit before the next page is queued; a
            // long list would otherwise pile up in its buffer and hold back other messages.
            while (usable() && channel->bufferedAmount() > PeerMessages::bufferedAmountLimit)
                co_await QCoro::sleepFor(PeerMessages::bufferedAmountPoll);
        }
    } catch (const std::exception &) {
        if (self)
            abandonChannel(channel);
    }
    // Reached after success, an early break and an error alike, so a failed attempt does not block
    // a later list on the same link.
    if (PeerLink *owner = link())
        owner->sendingManifest = false;
}

void InternetPeerSession::clearHandshake()
{
    if (!m_record.clearHandshake)
        return;
    // The function is a parameter and not a capture: parameters live in the coroutine's frame,
    // whereas captures belong to the lambda object, which is gone once this statement ends.
    [](std::function<QCoro::Task<>()> clear) -> QCoro::Task<> {
        try {
            co_await clear();
        } catch (const std::exception &) {
            // Only tidiness is lost: the record is deleted when the share ends.
        }
    }(m_record.clearHandshake);
}

void InternetPeerSession::handleText(PeerLink &link, const QString &text)
{
    if (m_closed)
        return;
    // Any text is a sign of life, even one that is not understood below, so the silence is reset
    // before parsing.
    link.lastHeard = std::chrono::steady_clock::now();
    if (text == QLatin1String(PeerMessages::readyText)) {
        // Answered once per channel, and a list still being sent is the answer already.
        if (m_isHost && !std::exchange(link.readyAnswered, true)) {
            try {
                sendManifest(link);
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
    if (type == QLatin1String("heartbeat")) {
        // From here on the peer is known to send heartbeats, which allows beat to judge its
        // silence.
        link.heardHeartbeat = true;
        return;
    }
    if (link.lane > 0) {
        handleLaneText(link, type, message);
        return;
    }
    // Messages about lanes arrive on the first connection and are taken out here, ahead of the
    // split by role, as both sides may get them.
    if (handleLaneMessage(link, type, message))
        return;
    if (m_isHost) {
        handleHostMessage(link, type, message);
        return;
    }
    const QJsonValue idValue = message.value(QLatin1String("id"));
    const QString id = idValue.toString();
    if (type == QLatin1String("manifest")) {
        // The first page says whether the host serves parts and opens lanes.
        const auto lanes = PeerMessages::jsonInteger(message.value(QLatin1String("lanes")));
        // A missing number or one below 1 becomes 0, meaning that the host serves no parts; a
        // larger one is held at maxLanes before the conversion to int.
        m_hostLanes = lanes && *lanes >= 1 ? int(std::min<qint64>(*lanes, maxLanes)) : 0;
        // A guest limited to one lane does without parts as well, even if the host offers them.
        m_receiver->setPartsServed(m_hostLanes > 0 && m_laneLimit != 1);
        // A list can span several messages: the assembly returns files only when it has something
        // to publish, and until then the shown list stays as it is.
        if (auto files = m_manifestAssembly.takeManifest(message))
            publishFiles(std::move(*files));
    } else if (type == QLatin1String("manifestPart")) {
        if (auto files = m_manifestAssembly.takePart(message))
            publishFiles(std::move(*files));
    } else if (type == QLatin1String("sessionClosed")) {
        // The list is emptied at once so that nothing of the ended share stays on offer. The host
        // knows of the end already, hence the close without a notice.
        publishFiles({});
        close(false);
    } else if (!idValue.isString()) {
        return;
    } else if (type == QLatin1String("fileStart")) {
        const auto size = PeerMessages::jsonInteger(message.value(QLatin1String("size")));
        const QJsonValue offsetValue = message.value(QLatin1String("offset"));
        const auto offset = PeerMessages::jsonInteger(offsetValue);
        // A missing offset means the start of the file, but one that is present and no integer
        // drops the message, as does a missing size. The length may be absent and is passed on as
        // such.
        if (size && (offsetValue.isUndefined() || offset))
            m_receiver->handleFileStart(id, *size, offset.value_or(0),
                PeerMessages::jsonInteger(message.value(QLatin1String("length"))), link.lane);
    } else if (type == QLatin1String("fileEnd")) {
        m_receiver->handleFileEnd(id, link.lane);
    } else if (type == QLatin1String("fileError")) {
        m_receiver->handleFileError(id, message.value(QLatin1String("reason")).toString(),
            message.value(QLatin1String("detail")).toString());
    }
}

void InternetPeerSession::handleHostMessage(
    PeerLink &link, const QString &type, const QJsonObject &message)
{
    if (type == QLatin1String("hello")) {
        greet(link, message);
        return;
    }
    if (type == QLatin1String("sessionClosed")) {
        // One guest cannot end the share for the others; it only leaves.
        loseLink(link);
        return;
    }
    const QJsonValue idValue = message.value(QLatin1String("id"));
    if (!idValue.isString() || !link.sender)
        return;
    const QString id = idValue.toString();
    if (type == QLatin1String("requestFile")) {
        const auto offset = PeerMessages::jsonInteger(message.value(QLatin1String("offset")));
        const auto length = PeerMessages::jsonInteger(message.value(QLatin1String("length")));
        // Every part of a file is a request of its own: the file counts as asked for once.
        if (offset.value_or(0) == 0)
            announceRequest(id);
        link.sender->serve(id, offset.value_or(0), length);
    } else if (type == QLatin1String("pauseFile")) {
        link.sender->pause(id);
    } else if (type == QLatin1String("resumeFile")) {
        link.sender->resume(id);
    }
}

void InternetPeerSession::handleFrame(PeerLink &link, const QByteArray &frame)
{
    if (m_closed)
        return;
    // Frames count as a sign of life too, because heartbeats can be held up behind file data
    // during a transfer. On a host, which has no receiver, this is all they do.
    link.lastHeard = std::chrono::steady_clock::now();
    if (m_receiver) {
        m_receivedSinceBeat += frame.size();
        m_receiver->handleFrame(frame, link.lane);
    }
}

void InternetPeerSession::announceRequest(const QString &id)
{
    // The source is used without a test because the caller requires a sender, and makeSender
    // creates one only when there is a source. An unknown id announces nothing.
    if (const InternetSharedFile *file = m_source->file(id))
        publish([this, file = *file] { Q_EMIT fileRequested(file); });
}

void InternetPeerSession::publish(std::function<void()> emitter)
{
    if (m_notificationsClosed)
        return;
    // Emits from the event loop after the current call has returned, so a slot may close or delete
    // the session without pulling it away from under running code. Calls still queued when the
    // session is destroyed are discarded by Qt, which makes the captured this valid.
    QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}
