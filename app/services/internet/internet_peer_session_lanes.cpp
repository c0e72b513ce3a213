// Lanes: the further peer connections of one guest. The guest asks for each over its first
// channel, which is already open and authenticated, and the two sides trade the lane's offer,
// answer and candidates there as control messages; the share's record is not touched.

#include "domain/errors.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_link.h"
#include "services/internet/internet_peer_session_messages.h"
#include "services/internet/internet_peer_session_receiver.h"
#include "services/internet/internet_peer_session_sender.h"

#include <QJsonObject>
#include <algorithm>

using namespace std::chrono_literals;
using PeerMessages::controlMessage;

namespace {

// The host opens each lane's channel under this label and the guest takes only a channel that
// carries it, so both sides must use the same text; otherwise the lane never opens and is dropped
// as late.
const QString laneLabel = QStringLiteral("taviloshare-lane-v1");
// Lanes of all guests together that a host keeps open: each is a full peer connection.
constexpr std::size_t maxHostLanes = 24;
// A lane whose channel is not open this long after it was asked for is given up.
constexpr auto laneOpenLimit = 15s;
// A lane is added only while at least this much waits to be asked for.
constexpr qint64 workForALane = 16 * 1024 * 1024;
// Counted per lane, which also bounds the candidates that wait for a lane's connection.
constexpr int maxLaneCandidates = 64;

// Lane numbers run from 1 to maxLanes - 1, because the first connection is counted but has no lane
// number: with a maximum of 6, lanes 1 to 5 pass and 0 or 6 yields nothing.
std::optional<int> laneNumber(const QJsonObject &message)
{
    const auto lane = PeerMessages::jsonInteger(message.value(QLatin1String("lane")));
    if (!lane || *lane < 1 || *lane >= InternetPeerSession::maxLanes)
        return std::nullopt;
    return int(*lane);
}

QString laneMessage(const QString &type, int lane)
{
    return controlMessage(type, {{"lane", lane}});
}

QString laneDescription(const QString &type, int lane, const QString &sdp)
{
    return controlMessage(type, {{"lane", lane}, {"sdp", sdp}});
}

QString laneCandidate(int lane, const IceCandidate &candidate)
{
    return controlMessage(QStringLiteral("laneCandidate"),
        {{"lane", lane}, {"candidate", candidate.candidate},
            {"sdpMid",
                candidate.sdpMid ? QJsonValue(*candidate.sdpMid) : QJsonValue(QJsonValue::Null)},
            {"sdpMLineIndex",
                candidate.sdpMLineIndex ? QJsonValue(*candidate.sdpMLineIndex)
                                        : QJsonValue(QJsonValue::Null)}});
}

} // namespace

void InternetPeerSession::setLaneLimit(int lanes)
{
    // Zero has a meaning only for the guest, where it stays automaticLanes; a host given 0 ends at
    // 1 and serves whole files only. A value of 9 becomes 6 on either side.
    m_laneLimit = m_isHost ? std::clamp(lanes, 1, maxLanes)
                           : (lanes == automaticLanes ? lanes : std::clamp(lanes, 1, maxLanes));
    if (m_receiver)
        m_receiver->setPartsServed(m_hostLanes > 0 && m_laneLimit != 1);
}

void InternetPeerSession::setLaneConnectionFactory(LaneConnectionFactory factory)
{
    m_laneFactory = std::move(factory);
}

int InternetPeerSession::laneCount() const
{
    const PeerLink *control = newestLink();
    if (!control || !channelOpen(*control))
        return 0;
    // Lanes still being negotiated sit in m_lanes too, so each one's channel is checked.
    return 1 + int(std::count_if(m_lanes.begin(), m_lanes.end(), [this](const auto &lane) {
        return channelOpen(*lane);
    }));
}

// The result tells whether the message was consumed. Everything whose type starts with "lane" is,
// even when it is malformed, names an unknown lane or comes from the wrong side; such messages are
// dropped without a reply.
bool InternetPeerSession::handleLaneMessage(
    PeerLink &control, const QString &type, const QJsonObject &message)
{
    if (!type.startsWith(QLatin1String("lane")))
        return false;
    const auto lane = laneNumber(message);
    if (!lane)
        return true;
    // Lane numbers are looked up per first connection, so two guests can each have a lane 1.
    PeerLink *link = laneOf(control, *lane);
    if (type == QLatin1String("laneClose")) {
        if (!link)
            return true;
        // A lane refused before it opened: this host gives no more on this connection.
        if (!m_isHost && !link->wasOpen)
            m_lanesRefused = true;
        // The peer sent this close itself, so it is not told again.
        dropLane(*link, false);
        return true;
    }
    if (type == QLatin1String("laneCandidate")) {
        const QJsonValue candidate = message.value(QLatin1String("candidate"));
        if (!link || !candidate.isString())
            return true;
        IceCandidate found {candidate.toString(), std::nullopt, std::nullopt};
        if (const QJsonValue mid = message.value(QLatin1String("sdpMid")); mid.isString())
            found.sdpMid = mid.toString();
        if (const auto index
            = PeerMessages::jsonInteger(message.value(QLatin1String("sdpMLineIndex")));
            index && *index <= 65535)
            found.sdpMLineIndex = int(*index);
        // A peer's candidates, each one more pair for ICE to try: a few are all a path needs.
        if (++link->candidatesTaken > maxLaneCandidates)
            return true;
        // The guest may hear candidates while its lane's connection is still being made. They wait
        // here, and answerLane adds them once the host's offer is set.
        if (link->connection)
            link->connection->addIceCandidate(found);
        else
            link->earlyCandidates.append(found);
        return true;
    }
    const QJsonValue sdp = message.value(QLatin1String("sdp"));
    if (m_isHost && type == QLatin1String("laneRequest")) {
        // Within what this host offers each guest and all guests together; a request it
        // cannot meet is answered, so that the guest does not wait for it.
        if (link || !m_source || !control.wasOpen)
            return true;
        // The limit counts the first connection: with a limit of 3, lanes 1 and 2 are granted and
        // lane 3 is refused; with 1, none is granted. The laneClose reply reaches a lane that
        // never opened, which makes the guest stop asking.
        if (*lane >= m_laneLimit || m_lanes.size() >= maxHostLanes || !m_laneFactory) {
            try {
                sendJson(control, laneMessage(QStringLiteral("laneClose"), *lane));
            } catch (const std::exception &) {
            }
            return true;
        }
        // The lane is listed before its connection exists, so that it already counts towards
        // maxHostLanes, a repeated request finds it and is ignored, and offerLane can look it up.
        auto created = std::make_unique<PeerLink>();
        created->serial = m_nextSerial++;
        created->lane = *lane;
        created->controlSerial = control.serial;
        const quint64 serial = created->serial;
        m_lanes.push_back(std::move(created));
        offerLane(serial);
    } else if (m_isHost && type == QLatin1String("laneAnswer")) {
        if (!link || !link->connection || !sdp.isString() || link->wasOpen)
            return true;
        // The lambda has no captures: the lambda object is gone at the end of this statement while
        // its coroutine may still be suspended, and only parameters are kept in the coroutine's
        // frame. The lane travels as a serial because it may be dropped during the wait.
        [](QPointer<InternetPeerSession> self, quint64 serial, QPointer<PeerConnection> connection,
            QString sdp) -> QCoro::Task<> {
            try {
                // Named: GCC 12 destroys a temporary inside a co_await expression twice.
                const SessionDescription answer {QStringLiteral("answer"), sdp};
                co_await connection->setRemoteDescription(answer);
            } catch (const std::exception &) {
                if (self && connection)
                    if (PeerLink *lane = self->linkWithSerial(serial))
                        self->dropLane(*lane, true);
            }
        }(this, link->serial, link->connection.get(), sdp.toString());
    } else if (!m_isHost && type == QLatin1String("laneOffer")) {
        // An offer counts only for a lane this guest asked for and that has no connection yet.
        if (!link || link->connection || !sdp.isString())
            return true;
        answerLane(link->serial, sdp.toString());
    }
    return true;
}

// Handles file messages that arrive on a lane's own channel. The host acts on that lane's sender
// alone, so a pause or resume here leaves the other lanes' senders as they are; the guest passes
// the lane number on with each start and end, so that the receiver can tell the parts apart.
void InternetPeerSession::handleLaneText(
    PeerLink &lane, const QString &type, const QJsonObject &message)
{
    const QJsonValue idValue = message.value(QLatin1String("id"));
    if (!idValue.isString())
        return;
    const QString id = idValue.toString();
    if (m_isHost) {
        if (!lane.sender)
            return;
        if (type == QLatin1String("requestFile")) {
            // Without an offset the file is served from its first byte; a missing length is passed
            // on as missing.
            const auto offset = PeerMessages::jsonInteger(message.value(QLatin1String("offset")));
            lane.sender->serve(id, offset.value_or(0),
                PeerMessages::jsonInteger(message.value(QLatin1String("length"))));
        } else if (type == QLatin1String("pauseFile")) {
            lane.sender->pause(id);
        } else if (type == QLatin1String("resumeFile")) {
            lane.sender->resume(id);
        }
        return;
    }
    if (type == QLatin1String("fileStart")) {
        const auto size = PeerMessages::jsonInteger(message.value(QLatin1String("size")));
        const auto offset = PeerMessages::jsonInteger(message.value(QLatin1String("offset")));
        if (size)
            m_receiver->handleFileStart(id, *size, offset.value_or(0),
                PeerMessages::jsonInteger(message.value(QLatin1String("length"))), lane.lane);
    } else if (type == QLatin1String("fileEnd")) {
        m_receiver->handleFileEnd(id, lane.lane);
    } else if (type == QLatin1String("fileError")) {
        m_receiver->handleFileError(id, message.value(QLatin1String("reason")).toString(),
            message.value(QLatin1String("detail")).toString());
    }
}

// The lane is found by serial again after the factory's wait, as it or the whole session may have
// ended by then. The returned pointer is owned by the lane, so callers must check it again after
// each further wait.
QCoro::Task<PeerConnection *> InternetPeerSession::connectLane(quint64 serial)
{
    QPointer<InternetPeerSession> self(this);
    std::unique_ptr<PeerConnection> connection = co_await m_laneFactory();
    PeerLink *lane = self ? linkWithSerial(serial) : nullptr;
    // With the session gone, lane is null and the test stops there, before m_closed is read. The
    // new connection has no owner but this coroutine at that point, so it is closed here.
    if (!lane || m_closed) {
        co_await connection->close();
        co_return nullptr;
    }
    lane->connection = std::move(connection);
    PeerConnection *peer = lane->connection.get();
    wireConnection(*lane);
    // Connected before a local description is set, since that starts the gathering of candidates
    // and early ones would otherwise be missed.
    publishLaneCandidates(serial, peer);
    co_return peer;
}

QCoro::Task<> InternetPeerSession::offerLane(quint64 serial)
{
    QPointer<InternetPeerSession> self(this);
    try {
        PeerConnection *peer = co_await connectLane(serial);
        PeerLink *lane = self && peer ? linkWithSerial(serial) : nullptr;
        if (!lane)
            co_return;
        // The sender is in place before the channel is wired, because handleLaneText ignores
        // requests on a host lane without one.
        lane->sender = makeSender(*lane);
        // The channel has to exist before createOffer, or the offer would describe no data
        // channel.
        wireChannel(*lane, peer->createDataChannel(laneLabel));
        const QPointer<PeerConnection> guard(peer);
        const SessionDescription offer = co_await peer->createOffer();
        if (!self || !guard)
            co_return;
        const QString type = QStringLiteral("laneOffer");
        co_await sendLaneDescription(peer, offer, type);
    } catch (const std::exception &) {
        // Telling the guest spares it the wait for the time limit: it drops the lane and, as that
        // never opened, asks for no more.
        if (self)
            if (PeerLink *lane = linkWithSerial(serial))
                dropLane(*lane, true);
    }
}

QCoro::Task<> InternetPeerSession::answerLane(quint64 serial, QString sdp)
{
    QPointer<InternetPeerSession> self(this);
    try {
        PeerConnection *peer = co_await connectLane(serial);
        if (!self || !peer)
            co_return;
        // Connected before the offer is applied, so that the announcement cannot be missed. Only
        // the first channel with the right label is taken.
        connect(peer, &PeerConnection::dataChannelAnnounced, this,
            [this, serial](DataChannel *channel) {
                PeerLink *found = linkWithSerial(serial);
                if (found && !found->channel && channel && channel->label() == laneLabel)
                    wireChannel(*found, channel);
            });
        const QPointer<PeerConnection> guard(peer);
        const SessionDescription offer {QStringLiteral("offer"), sdp};
        co_await peer->setRemoteDescription(offer);
        if (!self || !guard)
            co_return;
        // Candidates can be applied only once the remote description is set. The exchange empties
        // the list, so none is added twice.
        if (PeerLink *found = linkOf(peer)) {
            for (const IceCandidate &candidate : std::exchange(found->earlyCandidates, {}))
                peer->addIceCandidate(candidate);
        }
        const SessionDescription answer = co_await peer->createAnswer();
        if (!self || !guard)
            co_return;
        const QString type = QStringLiteral("laneAnswer");
        co_await sendLaneDescription(peer, answer, type);
    } catch (const std::exception &) {
        if (self)
            if (PeerLink *lane = linkWithSerial(serial))
                dropLane(*lane, true);
    }
}

QCoro::Task<> InternetPeerSession::sendLaneDescription(
    PeerConnection *peer, SessionDescription description, QString type)
{
    QPointer<InternetPeerSession> self(this);
    const QPointer<PeerConnection> guard(peer);
    // Candidates may be found during this wait and so reach the peer ahead of the description; on
    // the guest, earlyCandidates holds those that come before the lane has a connection.
    co_await peer->setLocalDescription(description);
    if (!self || !guard)
        co_return;
    if (PeerLink *found = linkOf(peer))
        sendOnControl(*found, laneDescription(type, found->lane, description.sdp));
}

void InternetPeerSession::publishLaneCandidates(quint64 serial, PeerConnection *peer)
{
    connect(peer, &PeerConnection::iceCandidateFound, this,
        [this, serial](const IceCandidate &candidate) {
            PeerLink *lane = linkWithSerial(serial);
            // An empty candidate only marks the end of gathering and is not sent.
            if (lane && !candidate.candidate.isEmpty())
                sendOnControl(*lane, laneCandidate(lane->lane, candidate));
        });
}

void InternetPeerSession::sendOnControl(PeerLink &lane, const QString &json)
{
    try {
        if (PeerLink *control = linkWithSerial(lane.controlSerial))
            sendJson(*control, json);
    } catch (const std::exception &) {
        // The first channel is gone; its loss takes the lane along.
    }
}

void InternetPeerSession::requestLane()
{
    PeerLink *control = newestLink();
    if (!control || !channelOpen(*control) || !m_laneFactory)
        return;
    // The lowest free number.
    int number = 1;
    // Numbers of dropped lanes are used again: with lanes 1 and 3 present, 2 is asked for.
    // Reaching 6 means that five lanes and the first connection already make up the maximum.
    while (laneOf(*control, number))
        ++number;
    if (number >= maxLanes)
        return;
    auto lane = std::make_unique<PeerLink>();
    lane->serial = m_nextSerial++;
    lane->lane = number;
    lane->controlSerial = control->serial;
    // Listed before the request goes out, because the host's offer is accepted only for a lane
    // found here.
    m_lanes.push_back(std::move(lane));
    try {
        sendJson(*control, laneMessage(QStringLiteral("laneRequest"), number));
    } catch (const std::exception &) {
        dropLane(*m_lanes.back(), false);
    }
}

void InternetPeerSession::laneOpened(PeerLink &lane)
{
    // Silence is measured from the opening, not from an unset time.
    lane.lastHeard = std::chrono::steady_clock::now();
    try {
        // At once, so that a lane that vanishes within its first second is judged by silence.
        sendJson(lane, controlMessage(QStringLiteral("heartbeat")));
    } catch (const std::exception &) {
    }
    if (m_isHost) {
        m_guestsChanged = true;
        return;
    }
    // Rates measured with the former number of lanes say nothing about the new one.
    m_laneProbe.restart();
    m_receiver->setLaneOpen(lane.lane, true);
    noteLaneCount();
}

// Takes the lane out of m_lanes and hands it to retireLink, which closes and frees it. The
// reference must not be used after the call, and no iteration over m_lanes may be under way, since
// an element is erased.
void InternetPeerSession::dropLane(PeerLink &lane, bool tellPeer)
{
    const auto found = std::find_if(m_lanes.begin(), m_lanes.end(),
        [&lane](const auto &owned) { return owned.get() == &lane; });
    if (found == m_lanes.end())
        return;
    std::unique_ptr<PeerLink> dropped = std::move(*found);
    m_lanes.erase(found);
    if (tellPeer && !m_closeStarted)
        sendOnControl(*dropped, laneMessage(QStringLiteral("laneClose"), dropped->lane));
    // Read now, as the lane is given away on the next step but one.
    const int number = dropped->lane;
    const bool wasOpen = dropped->wasOpen;
    retireLink(std::move(dropped));
    if (m_isHost) {
        m_guestsChanged = true;
        return;
    }
    // A lane that never opened was never reported to the receiver or included in the lane count,
    // so there is nothing to take back.
    if (wasOpen) {
        m_laneProbe.restart();
        m_receiver->setLaneOpen(number, false);
        noteLaneCount();
    }
}

void InternetPeerSession::dropLanesOf(const PeerLink &control)
{
    // Serials are collected first because dropLane erases from m_lanes, which would invalidate the
    // loop's iterator.
    std::vector<quint64> serials;
    for (const auto &lane : m_lanes) {
        if (lane->controlSerial == control.serial)
            serials.push_back(lane->serial);
    }
    for (const quint64 serial : serials) {
        if (PeerLink *lane = linkWithSerial(serial))
            dropLane(*lane, false);
    }
}

void InternetPeerSession::noteLaneCount()
{
    const int lanes = laneCount();
    // Stores the new count and compares it with the old one in one step, so an unchanged count is
    // not published again.
    if (lanes == std::exchange(m_shownLanes, lanes))
        return;
    publish([this, lanes] { Q_EMIT lanesChanged(lanes); });
}

void InternetPeerSession::dropLateLanes()
{
    // A lane that did not open in time is given up on both sides: the host does not keep
    // connections for a guest that never answers, nor a guest for a host that never offers.
    const auto now = std::chrono::steady_clock::now();
    std::vector<quint64> late;
    for (const auto &lane : m_lanes) {
        if (!lane->wasOpen && now - lane->createdAt >= laneOpenLimit)
            late.push_back(lane->serial);
    }
    for (const quint64 serial : late) {
        // A path where a lane cannot open in time gives no more.
        m_lanesRefused = true;
        if (PeerLink *lane = linkWithSerial(serial))
            dropLane(*lane, true);
    }
}

// Each call gives the probe at most one sample and asks for at most one lane. It measures even
// while a lane is opening or after a refusal, but requests nothing then.
void InternetPeerSession::growLanes()
{
    PeerLink *control = newestLink();
    if (m_closed || !control || !channelOpen(*control) || !m_receiver->partsServed())
        return;
    const bool opening = std::any_of(
        m_lanes.begin(), m_lanes.end(), [](const auto &lane) { return !lane->wasOpen; });
    const bool working = m_receiver->unassignedBytes() >= workForALane;
    // Emptied before the check for work, so that bytes from an idle stretch do not inflate the
    // next sample.
    const qint64 received = std::exchange(m_receivedSinceBeat, 0);
    if (!working) {
        m_laneProbe.restart();
        return;
    }
    m_laneProbe.addSecond(received);
    if (opening || m_lanesRefused)
        return;
    const int lanes = 1 + int(m_lanes.size());
    // The smaller of both sides' limits holds: a host offering 4 gives an automatic guest up to 4,
    // and a guest set to 3 up to 3.
    const int most = std::min(m_hostLanes, m_laneLimit == automaticLanes ? maxLanes : m_laneLimit);
    if (lanes >= most)
        return;
    // If the goal had reached 3 and one lane was lost, 2 is below 3 and the lane is replaced at
    // once. The goal starts at 1, so in automatic mode the first added lane has to be earned
    // through the probe.
    if (m_laneLimit != automaticLanes || lanes < m_laneGoal) {
        // A set count, or lanes that were lost: no need to measure.
        requestLane();
        return;
    }
    if (!m_laneProbe.wantsLane())
        return;
    // Raised before the request, so that this lane, once lost, is replaced without a new
    // measurement.
    m_laneGoal = lanes + 1;
    requestLane();
}
