/*
 * Runs a WebRTC peer connection on one webrtcbin element inside a pipeline of its own. Signal
 * handlers fire on webrtcbin's or libnice's threads, read what they need there, enter the guard
 * and queue a lambda to the object's thread, which updates the fields and emits the Qt signals.
 * Offers, answers and descriptions travel the other way: an action signal carries a GstPromise
 * whose reply completes the QFuture that a coroutine awaits. The channel list is touched from both
 * sides and has its own mutex. teardown ends it all once, leaving the slow part to a background
 * thread that no longer needs the object.
 */
#include "platform/webrtc/gst_peer_connection.h"

#include "platform/webrtc/connection_failure.h"
#include "platform/webrtc/connection_route.h"
#include "platform/webrtc/gst_callback_guard.h"
#include "platform/webrtc/gst_data_channel.h"
#include "platform/webrtc/gst_pipeline_stop.h"
#include "platform/webrtc/gst_session_description.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <atomic>
#include <functional>
#include <gst/sdp/sdp.h>
#include <mutex>
// GIO, under libnice, names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <nice/agent.h>
#pragma pop_macro("signals")
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// GLib drops thread names longer than 15 characters, so elements get short names.
constexpr const char *elementNamePrefix = "wrtc";
// close waits this long for the pipeline to stop; a stop that takes longer finishes alone.
constexpr auto stopLimit = std::chrono::seconds(2);
// Between two looks at the stop's future close sleeps this long, so a stop that uses up the 2 s
// limit is polled about 200 times.
constexpr auto stopPoll = std::chrono::milliseconds(10);

// NEW and any value not listed map to New, so an unfamiliar state is not mistaken for a failure.
PeerConnectionState toPeerConnectionState(GstWebRTCPeerConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return PeerConnectionState::Closed;
    default:
        return PeerConnectionState::New;
    }
}

// webrtcbin takes one STUN server and only in the "stun://host:port" form.
QString gstStunServer(const QStringList &stunUrls)
{
    // The first usable entry wins and the rest are ignored; other schemes, such as "stuns:", are
    // skipped.
    for (const QString &url : stunUrls) {
        if (url.startsWith(QLatin1String("stun://")))
            return url;
        if (url.startsWith(QLatin1String("stun:")))
            return QLatin1String("stun://") + url.mid(5);
    }
    // An empty result makes the constructor leave the stun-server property alone.
    return {};
}

CandidateKind candidateKind(NiceCandidateType type)
{
    switch (type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        return CandidateKind::ServerReflexive;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        return CandidateKind::PeerReflexive;
    case NICE_CANDIDATE_TYPE_RELAYED:
        return CandidateKind::Relayed;
    default:
        return CandidateKind::Host;
    }
}

// The fields belong to the object's own thread, where the queued lambdas run too; only m_channels
// is also changed from webrtcbin's thread. Handlers therefore never write another field directly,
// they queue the change.
class GstPeerConnection final : public PeerConnection
{
public:
    explicit GstPeerConnection(const PeerConnectionConfiguration &config);
    ~GstPeerConnection() override;

    // The last state made public, which can lag behind webrtcbin: while a failure is being
    // diagnosed it still holds the state before Failed.
    PeerConnectionState connectionState() const override { return m_state; }
    // The connection keeps ownership. The pointer outlives neither the connection's teardown nor
    // the background stop that follows it by much, so callers must let go of it once the
    // connection closes.
    DataChannel *createDataChannel(const QString &label) override;
    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    void addIceCandidate(const IceCandidate &candidate) override;
    QCoro::Task<> close() override;
    ConnectionRoute route() const override { return m_route; }
    ConnectionFailureCause failureCause() const override { return m_failureCause; }

private:
    using Guard = GstCallbackGuard<GstPeerConnection>;

    // GLib calls these on the thread that emits the signal. The last argument is the guard given
    // to Guard::connect, not the connection.
    static void onIceCandidate(GstElement *webrtc, guint mline, gchar *candidate, gpointer guard);
    static void onConnectionState(GObject *webrtc, GParamSpec *, gpointer guard);
    static void onDataChannel(GstElement *webrtc, GstWebRTCDataChannel *channel, gpointer guard);
    static void onSctpState(GObject *transport, GParamSpec *, gpointer guard);
    static void onSelectedPair(NiceAgent *agent, guint stream, guint component,
        NiceCandidate *local, NiceCandidate *remote, gpointer guard);

    void addTurnServers(const QList<TurnServer> &servers);
    // Takes the states webrtcbin reports and may hold back a Failed; setState publishes. teardown
    // calls setState directly, so Closed is not counted as a report.
    void applyState(PeerConnectionState state);
    QCoro::Task<> failAfterDiagnosis();

    void configureIce(const PeerConnectionConfiguration &config);
    void ensureOpen() const;
    QCoro::Task<SessionDescription> createDescription(const char *action, const char *field);
    QCoro::Task<> setDescription(const char *action, const SessionDescription &description);
    void setState(PeerConnectionState state);
    void watchSctpTransport();
    void endChannels();
    // Stops everything; announces the closed state unless the connection is being destroyed.
    void teardown(bool announce);

    // Owned until teardown moves it to the stop thread; null from then on.
    GstElement *m_pipeline = nullptr;
    // Borrowed: the pipeline holds the reference. Null after teardown.
    GstElement *m_webrtc = nullptr;
    std::shared_ptr<Guard> m_guard = std::make_shared<Guard>(this);
    // Ids of the handlers on m_webrtc only. The SCTP transport and the ICE agent are separate
    // objects, so their ids are kept beside them.
    std::vector<gulong> m_handlers;
    // The association under every channel, watched once the connection is up.
    GObject *m_sctpTransport = nullptr;
    gulong m_sctpHandler = 0;
    PeerConnectionState m_state = PeerConnectionState::New;
    // Counts the states reported, so that a diagnosis outrun by a later state is dropped.
    quint64 m_stateReports = 0;
    // Set once and never cleared. The queued state, route and channel calls check it, because a
    // call posted before teardown can still be delivered after it.
    bool m_tornDown = false;
    // The ICE agent, watched for the selected pair.
    GObject *m_agent = nullptr;
    gulong m_agentHandler = 0;
    // Also tells applyState whether a path was ever found: it stays Unknown until a pair with a
    // known route has been selected.
    ConnectionRoute m_route = ConnectionRoute::Unknown;
    QList<TurnServer> m_turnServers;
    // Set by the queued part of onIceCandidate and passed to the failure diagnosis.
    bool m_relayAddressGathered = false;
    ConnectionFailureCause m_failureCause = ConnectionFailureCause::Unknown;
    // Set by teardown; finishes when the pipeline has stopped and the channels' sender threads
    // have ended.
    QFuture<void> m_stopped;
    // Announced channels are added on webrtcbin's thread.
    std::mutex m_channelsMutex;
    std::vector<std::unique_ptr<GstDataChannel>> m_channels;
};

// Shared by all connections so that their elements get different names: wrtc0, then wrtc1, and so
// on.
std::atomic_uint elementCounter = 0;

// Everything is configured and every handler connected before the pipeline goes to PLAYING, so no
// early signal is missed. Throws when webrtcbin is missing, a TURN server is refused or the
// pipeline does not start.
GstPeerConnection::GstPeerConnection(const PeerConnectionConfiguration &config)
{
    m_pipeline = gst_pipeline_new(nullptr);
    const QByteArray name = elementNamePrefix + QByteArray::number(elementCounter++);
    m_webrtc = gst_element_factory_make("webrtcbin", name.constData());
    // webrtcbin is null when its plugin is not installed. It is not in the pipeline yet, so each
    // object that does exist is released by itself.
    if (!m_pipeline || !m_webrtc) {
        if (m_webrtc)
            gst_object_unref(m_webrtc);
        if (m_pipeline)
            gst_object_unref(m_pipeline);
        throw std::runtime_error("The WebRTC stack (GStreamer webrtcbin) is not available.");
    }
    // The bin takes over the element's floating reference; from here on releasing the pipeline
    // releases webrtcbin too.
    gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
    // Bus messages are not used. A flushing bus drops them at once, so none is left holding
    // the network elements (and their sockets); a dropping sync handler leaks them in 1.22.
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);

    g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    const QString stun = gstStunServer(config.stunUrls);
    if (!stun.isEmpty())
        g_object_set(m_webrtc, "stun-server", stun.toUtf8().constData(), nullptr);
    addTurnServers(config.turnServers);
    configureIce(config);

    m_handlers = {Guard::connect(m_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), m_guard),
        Guard::connect(
            m_webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), m_guard),
        Guard::connect(m_webrtc, "on-data-channel", G_CALLBACK(onDataChannel), m_guard)};

    // No destructor runs for an object whose constructor throws, so the pipeline has to be torn
    // down here by hand. The same holds for a refused TURN server.
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        teardown(false);
        throw std::runtime_error("The WebRTC pipeline could not be started.");
    }
}

// Emits nothing, and does nothing if close came first. It does not wait for the pipeline, whose
// stop goes on without this object.
GstPeerConnection::~GstPeerConnection()
{
    teardown(false);
}

void GstPeerConnection::configureIce(const PeerConnectionConfiguration &config)
{
    GstWebRTCICE *ice = nullptr;
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    // With an empty list libnice finds the machine's addresses by itself.
    for (const QString &address : config.localAddresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.toUtf8().constData(), &added);
    }
    GObject *agent = nullptr;
    // The reference obtained here is kept in m_agent until teardown, unlike the one to ice, which
    // is dropped at the end of this method.
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        // UPnP would ask the user's router for port mappings; consent checks let a vanished
        // peer end in "failed" instead of staying "connected".
        g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
        // webrtcbin 1.22's statistics have no candidate pairs for a data-only connection; the
        // agent's own choice is the true one.
        m_agent = agent;
        m_agentHandler
            = Guard::connect(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), m_guard);
    }
    gst_object_unref(ice);
}

void GstPeerConnection::addTurnServers(const QList<TurnServer> &servers)
{
    for (const TurnServer &server : servers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(m_webrtc, "add-turn-server", gstTurnUrl(server).constData(), &added);
        // Called from the constructor before any webrtcbin handler is connected, so teardown finds
        // m_handlers empty.
        if (!added) {
            teardown(false);
            throw std::runtime_error(QStringLiteral("The WebRTC stack refused the TURN server %1.")
                                         .arg(server.url)
                                         .toStdString());
        }
        // Only accepted servers are remembered; failAfterDiagnosis hands this list to the
        // diagnosis.
        m_turnServers.append(server);
    }
}

// Guards the methods that use m_webrtc, which is null after teardown. In the coroutines the
// exception reaches the caller when the task is awaited.
void GstPeerConnection::ensureOpen() const
{
    if (m_tornDown)
        throw std::runtime_error("The peer connection is closed.");
}

DataChannel *GstPeerConnection::createDataChannel(const QString &label)
{
    ensureOpen();
    // "negotiated" false means the channel is announced to the peer in-band, so the other side
    // needs no matching call of its own.
    GstStructure *options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
        TRUE, "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel *channel = nullptr;
    g_signal_emit_by_name(
        m_webrtc, "create-data-channel", label.toUtf8().constData(), options, &channel);
    gst_structure_free(options);
    if (!channel)
        throw std::runtime_error("The data channel could not be created.");
    // The wrapper takes over the reference the signal returned. The raw pointer is read before the
    // move below empties wrapper.
    auto wrapper = std::make_unique<GstDataChannel>(channel, thread());
    DataChannel *result = wrapper.get();
    std::lock_guard lock(m_channelsMutex);
    m_channels.push_back(std::move(wrapper));
    return result;
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer()
{
    return createDescription("create-offer", "offer");
}

QCoro::Task<SessionDescription> GstPeerConnection::createAnswer()
{
    return createDescription("create-answer", "answer");
}

// action is the webrtcbin signal to emit and field the name under which the reply holds the
// description, for example "create-offer" and "offer".
QCoro::Task<SessionDescription> GstPeerConnection::createDescription(
    const char *action, const char *field)
{
    ensureOpen();
    auto *bridge = new PromiseBridge<SessionDescription>;
    bridge->field = field;
    bridge->promise->start();
    // The future is taken before the signal is emitted: the reply may arrive on another thread at
    // any moment after that, and the bridge is freed along with the promise.
    QFuture<SessionDescription> reply = bridge->promise->future();
    GstPromise *promise = gst_promise_new_with_change_func(
        onDescriptionCreated, bridge, releaseBridge<SessionDescription>);
    g_signal_emit_by_name(m_webrtc, action, nullptr, promise);
    gst_promise_unref(promise);
    // Nothing of the connection is used after this wait, so it may be destroyed while the reply is
    // pending.
    co_return co_await reply;
}

QCoro::Task<> GstPeerConnection::setLocalDescription(SessionDescription description)
{
    return setDescription("set-local-description", description);
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(SessionDescription description)
{
    return setDescription("set-remote-description", description);
}

// The callers are not coroutines: their description dies as soon as they return, while this frame
// holds only a reference to it. This works because a QCoro task starts running at once and the
// reference is last used before the first wait. Do not read description after co_await.
QCoro::Task<> GstPeerConnection::setDescription(
    const char *action, const SessionDescription &description)
{
    ensureOpen();
    // Throws for an unknown type or unusable text, before the bridge or the promise exists, so
    // nothing has to be undone.
    GstWebRTCSessionDescription *gstDescription = toGstDescription(description);
    auto *bridge = new PromiseBridge<void>;
    bridge->promise->start();
    QFuture<void> reply = bridge->promise->future();
    GstPromise *promise
        = gst_promise_new_with_change_func(onDescriptionSet, bridge, releaseBridge<void>);
    g_signal_emit_by_name(m_webrtc, action, gstDescription, promise);
    gst_promise_unref(promise);
    // Emitting the signal does not hand over the description, so it is freed here on the caller's
    // side.
    gst_webrtc_session_description_free(gstDescription);
    co_await reply;
}

void GstPeerConnection::addIceCandidate(const IceCandidate &candidate)
{
    // A blank candidate is the usual end-of-candidates mark and is dropped. Late candidates after
    // teardown are ignored rather than reported as errors.
    if (m_tornDown || candidate.candidate.trimmed().isEmpty())
        return;
    guint index = 0;
    // A non-negative line index wins; otherwise the mid is looked up, and with neither the index
    // stays 0. An index of -1 with mid "1" takes the lookup, which gives 1 if the second m-line
    // carries that mid.
    if (candidate.sdpMLineIndex && *candidate.sdpMLineIndex >= 0) {
        index = guint(*candidate.sdpMLineIndex);
    } else if (candidate.sdpMid) {
        GstWebRTCSessionDescription *remote = nullptr;
        g_object_get(m_webrtc, "remote-description", &remote, nullptr);
        // With one bundled transport every candidate belongs to the first m-line, which is
        // also the answer before the remote description is known.
        index = mediaIndex(remote, *candidate.sdpMid).value_or(0);
        if (remote)
            gst_webrtc_session_description_free(remote);
    }
    g_signal_emit_by_name(
        m_webrtc, "add-ice-candidate", index, candidate.candidate.toUtf8().constData());
}

// Closed is emitted before the first wait. A second call finds the teardown done and only waits
// for the same future.
QCoro::Task<> GstPeerConnection::close()
{
    teardown(true);
    // Nothing of this object is used after the first wait: it may be gone by then.
    const QFuture<void> stopped = m_stopped;
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    while (!stopped.isFinished() && std::chrono::steady_clock::now() < deadline)
        co_await QCoro::sleepFor(stopPoll);
}

void GstPeerConnection::onIceCandidate(
    GstElement *webrtc, guint mline, gchar *candidate, gpointer guard)
{
    // The local description is read to turn the m-line number into its mid, so that the candidate
    // carries both.
    GstWebRTCSessionDescription *local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    IceCandidate found {
        QString::fromUtf8(candidate ? candidate : ""), mediaIdentifier(local, mline), int(mline)};
    if (local)
        gst_webrtc_session_description_free(local);
    // The outer lambda can borrow found because run calls it before returning; the queued one
    // copies it, as it runs later on another thread.
    Guard::from(guard).run([&found](GstPeerConnection *connection) {
        QMetaObject::invokeMethod(
            connection,
            [connection, found] {
                // A candidate line names its type after " typ ". A relay type shows that a TURN
                // server has granted an address.
                if (found.candidate.contains(QLatin1String(" typ relay")))
                    connection->m_relayAddressGathered = true;
                Q_EMIT connection->iceCandidateFound(found);
            },
            Qt::QueuedConnection);
    });
}

void GstPeerConnection::onSelectedPair(
    NiceAgent *, guint, guint, NiceCandidate *local, NiceCandidate *remote, gpointer guard)
{
    if (!local || !remote)
        return;
    // Type and priority are read now, since the candidates belong to the agent and may be gone
    // when the queued call runs.
    const ConnectionRoute route
        = routeOfPair(candidateKind(local->type), local->priority, candidateKind(remote->type));
    Guard::from(guard).run([route](GstPeerConnection *connection) {
        QMetaObject::invokeMethod(
            connection,
            [connection, route] {
                // The agent may select a new pair of the same kind; only a change of route is
                // announced.
                if (connection->m_tornDown || connection->m_route == route)
                    return;
                connection->m_route = route;
                Q_EMIT connection->routeChanged(route);
            },
            Qt::QueuedConnection);
    });
}

void GstPeerConnection::onConnectionState(GObject *webrtc, GParamSpec *, gpointer guard)
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // The state is read and mapped on the emitting thread and travels by value. Queued calls are
    // delivered in the order they were posted, so the reports keep theirs.
    Guard::from(guard).run([mapped = toPeerConnectionState(state)](GstPeerConnection *connection) {
        QMetaObject::invokeMethod(
            connection,
            [connection, mapped] {
                // Without this check a report posted just before teardown would replace Closed
                // with an older state.
                if (!connection->m_tornDown)
                    connection->applyState(mapped);
            },
            Qt::QueuedConnection);
    });
}

void GstPeerConnection::onDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer guard)
{
    // The signal only lends channel, so a reference is added for the wrapper to take over.
    Guard::from(guard).run([channel](GstPeerConnection *connection) {
        // Created here, on webrtcbin's thread, so that its handlers are in place before the
        // channel's first message; its events are delivered after the announcement below.
        // Teardown waits for this handler, so the channel is always in the list it stops.
        auto wrapper = std::make_unique<GstDataChannel>(
            GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)), connection->thread());
        DataChannel *announced = wrapper.get();
        {
            std::lock_guard lock(connection->m_channelsMutex);
            connection->m_channels.push_back(std::move(wrapper));
        }
        // The bare pointer holds until delivery: channels leave the list only in teardown, after
        // which the flag keeps it from being used.
        QMetaObject::invokeMethod(
            connection,
            [connection, announced] {
                if (!connection->m_tornDown)
                    Q_EMIT connection->dataChannelAnnounced(announced);
            },
            Qt::QueuedConnection);
    });
}

void GstPeerConnection::onSctpState(GObject *transport, GParamSpec *, gpointer guard)
{
    GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    // The other SCTP states need no action here; channels report their own opening.
    if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED)
        return;
    Guard::from(guard).run([](GstPeerConnection *connection) {
        QMetaObject::invokeMethod(
            connection, [connection] { connection->endChannels(); }, Qt::QueuedConnection);
    });
}

void GstPeerConnection::watchSctpTransport()
{
    // Connected can come again after Disconnected; the transport is watched once.
    if (m_sctpTransport || !m_webrtc)
        return;
    GObject *transport = nullptr;
    g_object_get(m_webrtc, "sctp-transport", &transport, nullptr);
    if (!transport)
        return;
    m_sctpTransport = transport;
    m_sctpHandler = Guard::connect(transport, "notify::state", G_CALLBACK(onSctpState), m_guard);
}

// The association is gone (the peer vanished or aborted): every channel is closed, although
// webrtcbin leaves their ready-state open.
void GstPeerConnection::endChannels()
{
    if (m_tornDown)
        return;
    // The mutex is not recursive and stays held through the loop, so markClosed must not lead
    // straight back into createDataChannel.
    std::lock_guard lock(m_channelsMutex);
    for (const auto &channel : m_channels)
        channel->markClosed();
}

// Failed is held back for a diagnosis only if no path was ever found. New, Connecting, Failed with
// an unknown route is diagnosed; Connected, Disconnected, Failed with a known route is published
// at once.
void GstPeerConnection::applyState(PeerConnectionState state)
{
    // Repeats count too. If Failed is report 3 and a second Failed arrives during the diagnosis as
    // report 4, a new diagnosis starts and the first result is dropped.
    ++m_stateReports;
    // A path that was found and then lost (the peer went away) needs no diagnosis: its cause
    // stays unknown.
    if (state == PeerConnectionState::Failed && m_state != PeerConnectionState::Failed
        && m_route == ConnectionRoute::Unknown)
        failAfterDiagnosis();
    else
        setState(state);
}

// The task is started and not awaited, so it has to cope alone with the connection changing or
// vanishing while it waits.
QCoro::Task<> GstPeerConnection::failAfterDiagnosis()
{
    const quint64 report = m_stateReports;
    QPointer<GstPeerConnection> self(this);
    const ConnectionFailureCause cause
        = co_await diagnoseConnectionFailure(m_turnServers, m_relayAddressGathered);
    // self comes first: if the object is gone, reading the other fields would touch freed memory.
    if (!self || m_tornDown || report != m_stateReports)
        co_return;
    // Stored before the state is published, so that a slot reacting to Failed already reads the
    // right cause.
    m_failureCause = cause;
    setState(PeerConnectionState::Failed);
}

void GstPeerConnection::setState(PeerConnectionState state)
{
    if (state == m_state)
        return;
    // Updated before the signal, so a slot sees the new value; the signal comes last, after every
    // use of the fields.
    m_state = state;
    if (state == PeerConnectionState::Connected)
        watchSctpTransport();
    Q_EMIT connectionStateChanged(state);
}

// Runs its body once. The order counts: refuse new work, wait for running handlers, disconnect
// them while their objects still exist, detach the channels, and only then give the pipeline away.
void GstPeerConnection::teardown(bool announce)
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    // Waits for handlers already running: none adds a channel or posts an event afterwards.
    m_guard->invalidate();
    for (const gulong handler : m_handlers)
        g_signal_handler_disconnect(m_webrtc, handler);
    if (m_sctpTransport) {
        g_signal_handler_disconnect(m_sctpTransport, m_sctpHandler);
        g_object_unref(std::exchange(m_sctpTransport, nullptr));
    }
    if (m_agent) {
        g_signal_handler_disconnect(m_agent, m_agentHandler);
        g_object_unref(std::exchange(m_agent, nullptr));
    }
    // Held through a shared pointer because std::function must be copyable and a vector of
    // unique_ptr is not; the promise below is shared for the same reason.
    auto channels = std::make_shared<std::vector<std::unique_ptr<GstDataChannel>>>();
    {
        std::lock_guard lock(m_channelsMutex);
        *channels = std::move(m_channels);
    }
    for (const auto &channel : *channels)
        channel->disconnectHandlers();

    // Stopping the pipeline ends webrtcbin's and libnice's threads and releases sends blocked
    // in the stack. With data queued for a vanished peer it waits for the SCTP stack to give
    // up (minutes), so it runs on a thread of its own; the channels are deleted on the main
    // thread afterwards.
    auto stopped = std::make_shared<QPromise<void>>();
    stopped->start();
    m_stopped = stopped->future();
    // Captures no pointer to the connection, which may be destroyed while this runs. webrtc stays
    // valid until the pipeline that owns it is released.
    stopInBackground([pipeline = std::exchange(m_pipeline, nullptr), webrtc = m_webrtc, channels,
                         stopped]() mutable {
        // The flush wakes sends blocked in sctpenc, which would hold up the state change. The
        // sender threads are stopped after it, when no send can be stuck in the stack.
        flushSctpSends(webrtc);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        for (const auto &channel : *channels)
            channel->shutdown();
        gst_object_unref(pipeline);
        stopped->finish();
        // clear empties the vector on the main thread, so the wrappers are deleted there whichever
        // copy of the shared pointer goes last.
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [channels = std::move(channels)] { channels->clear(); },
                Qt::QueuedConnection);
    });
    m_webrtc = nullptr;
    // In the destructor, or a constructor about to throw, the state is set without a signal, as
    // nobody should be called back with such an object.
    if (announce)
        setState(PeerConnectionState::Closed);
    else
        m_state = PeerConnectionState::Closed;
}

} // namespace

// Does not return null: when the connection cannot be set up, the constructor's std::runtime_error
// reaches the caller.
std::unique_ptr<PeerConnection> createGstPeerConnection(const PeerConnectionConfiguration &config)
{
    return std::make_unique<GstPeerConnection>(config);
}
