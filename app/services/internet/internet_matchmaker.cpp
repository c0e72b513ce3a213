#include "services/internet/internet_matchmaker.h"

#include "domain/errors.h"
#include "platform/firebase/database_listener.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "services/internet/internet_matchmaker_signaling.h"
#include "services/internet/internet_session_envelope.h"
#include "services/internet/internet_session_record.h"
#include "services/internet/relay_credentials.h"

#include <QDateTime>
#include <QPointer>
#include <exception>
#include <stdexcept>
#include <utility>

namespace {

const QString channelLabel = QStringLiteral("taviloshare-control-v1");

InternetMatchmaker::PeerConnectionFactory &peerConnectionFactory()
{
    static InternetMatchmaker::PeerConnectionFactory factory;
    return factory;
}

// With the configured relays and those the rendezvous offers until the share ends.
QCoro::Task<std::unique_ptr<PeerConnection>> newPeerConnection(QDateTime expiresAt)
{
    if (const auto &factory = peerConnectionFactory())
        co_return factory();
    if (const auto failure = initializeMediaFramework())
        throw std::runtime_error(failure->toStdString());
    PeerConnectionConfiguration config = applicationPeerConnectionConfiguration();
    config.turnServers += co_await fetchRelayCredentials(
        std::chrono::seconds(QDateTime::currentDateTimeUtc().secsTo(expiresAt)));
    co_return createGstPeerConnection(config);
}

// What one host call shares with its callbacks, which may outlive the call.
struct HostHandshake
{
    explicit HostHandshake(InternetJoinToken joinToken)
        : token(std::move(joinToken))
        , record(InternetSessionRecord::sessionRecord(token.sessionId()))
    {
    }

    InternetJoinToken token;
    DatabaseReference record;
    // Candidates found before the record exists wait here, in the order found.
    bool published = false;
    QList<IceCandidate> queued;
    // Only the first answer is ever taken.
    bool answerApplied = false;
    // Set once the record write began: a failed call then deletes the record.
    bool writeStarted = false;
    // Set once the session cleared the handshake; whatever a peer adds later is cleared again.
    bool cleared = false;
};

QCoro::Task<> clearHandshake(std::shared_ptr<HostHandshake> handshake)
{
    handshake->cleared = true;
    co_await InternetSessionRecord::clearHandshake(handshake->record);
}

QCoro::Task<> publishHostCandidate(std::shared_ptr<HostHandshake> handshake, IceCandidate candidate)
{
    co_await InternetSessionRecord::pushCandidate(handshake->record, CandidateSide::Host,
        encryptEnvelope(handshake->token, hostCandidatePurpose, candidatePayload(candidate)));
}

QCoro::Task<> publishLateHostCandidate(QPointer<InternetPeerSession> session,
    std::shared_ptr<HostHandshake> handshake, IceCandidate candidate)
{
    try {
        co_await publishHostCandidate(handshake, candidate);
    } catch (const std::exception &) {
        if (session)
            session->setState(InternetConnectionState::Failed);
    }
}

QCoro::Task<> applyAnswer(QPointer<InternetPeerSession> session,
    std::shared_ptr<HostHandshake> handshake, QJsonValue envelope)
{
    try {
        const SessionDescription answer = descriptionFrom(decryptEnvelope(
            handshake->token, answerPurpose, InternetSessionRecord::stringMap(envelope)));
        if (!session)
            co_return;
        co_await session->peerConnection()->setRemoteDescription(answer);
        if (session)
            session->setState(InternetConnectionState::Connecting);
    } catch (const std::exception &) {
        // An answer that cannot be used leaves the host waiting; it is not the user's error.
    }
}

void keepListener(InternetPeerSession &session, std::unique_ptr<DatabaseListener> listener)
{
    QPointer<DatabaseListener> watch(listener.release());
    watch->setParent(&session);
    // A listener that gave up would leave the handshake waiting for ever without a word; an
    // open channel carries on without the record.
    QObject::connect(watch, &DatabaseListener::failed, &session,
        [session = QPointer(&session)](const QString &) {
            if (session && session->state() != InternetConnectionState::Connected)
                session->setState(InternetConnectionState::Failed);
        });
    session.keepSubscription([watch] {
        if (watch)
            watch->cancel();
    });
}

void listenForAnswer(InternetPeerSession &session, std::shared_ptr<HostHandshake> handshake)
{
    auto answers = handshake->record.child(QStringLiteral("answer")).listen();
    QObject::connect(answers.get(), &DatabaseListener::valueChanged, &session,
        [session = QPointer(&session), handshake](const QJsonValue &value) {
            if (value.isNull())
                return;
            if (handshake->cleared) {
                // A second guest answered after the first one connected.
                clearHandshake(handshake);
                return;
            }
            if (std::exchange(handshake->answerApplied, true))
                return;
            applyAnswer(session, handshake, value);
        });
    keepListener(session, std::move(answers));
}

void listenForGuestCandidates(
    InternetPeerSession &session, std::shared_ptr<HostHandshake> handshake)
{
    auto candidates
        = InternetSessionRecord::candidates(handshake->record, CandidateSide::Guest).listen();
    QObject::connect(candidates.get(), &DatabaseListener::childAdded, &session,
        [session = QPointer(&session), handshake](const QString &, const QJsonValue &value) {
            if (!session)
                return;
            if (handshake->cleared) {
                clearHandshake(handshake);
                return;
            }
            if (const auto candidate
                = openCandidate(handshake->token, guestCandidatePurpose, value))
                session->peerConnection()->addIceCandidate(*candidate);
        });
    keepListener(session, std::move(candidates));
}

InternetRecordCleanup hostRecordHooks(std::shared_ptr<HostHandshake> handshake)
{
    return InternetRecordCleanup {
        [handshake] { return clearHandshake(handshake); },
        [record = handshake->record] { return InternetSessionRecord::deleteRecord(record); },
    };
}

// Everything of host after the session exists: offer, record, candidates, listeners.
QCoro::Task<> offerAndPublish(InternetPeerSession &session,
    std::shared_ptr<HostHandshake> handshake, FirebaseUser user, QString password)
{
    session.publishFiles(session.source()->files());
    session.watchExpiry();
    PeerConnection *peer = session.peerConnection();
    session.attachChannel(peer->createDataChannel(channelLabel));
    QObject::connect(peer, &PeerConnection::connectionStateChanged, &session,
        &InternetPeerSession::applyPeerConnectionState);
    QObject::connect(peer, &PeerConnection::iceCandidateFound, &session,
        [session = QPointer(&session), handshake](const IceCandidate &candidate) {
            // Once connected a candidate is of no use and would only re-create handshake data.
            if (candidate.candidate.isEmpty() || handshake->cleared)
                return;
            if (!handshake->published)
                handshake->queued.append(candidate);
            else
                publishLateHostCandidate(session, handshake, candidate);
        });

    const SessionDescription offer = co_await peer->createOffer();
    co_await peer->setLocalDescription(offer);
    QJsonObject payload = descriptionPayload(offer);
    const QJsonObject passwordFields = co_await offerPasswordFields(password);
    for (auto field = passwordFields.begin(); field != passwordFields.end(); ++field)
        payload.insert(field.key(), field.value());

    handshake->writeStarted = true;
    co_await InternetSessionRecord::createRecord(handshake->record, user.uid,
        session.expiresAt().toMSecsSinceEpoch(),
        encryptEnvelope(handshake->token, offerPurpose, payload));
    handshake->published = true;
    const QList<IceCandidate> queued = std::exchange(handshake->queued, {});
    for (const IceCandidate &candidate : queued)
        co_await publishHostCandidate(handshake, candidate);

    listenForAnswer(session, handshake);
    listenForGuestCandidates(session, handshake);
    session.setState(InternetConnectionState::WaitingForPeer);
}

QCoro::Task<> publishGuestCandidate(
    InternetJoinToken token, DatabaseReference record, IceCandidate candidate)
{
    try {
        co_await InternetSessionRecord::pushCandidate(record, CandidateSide::Guest,
            encryptEnvelope(token, guestCandidatePurpose, candidatePayload(candidate)));
    } catch (const std::exception &) {
        // The host may still reach the guest through its other candidates.
    }
}

// Everything of join after the session exists: answer, record, listeners.
QCoro::Task<> answerAndListen(InternetPeerSession &session, DatabaseReference record,
    FirebaseUser user, SessionDescription offer)
{
    PeerConnection *peer = session.peerConnection();
    const InternetJoinToken token = session.token();
    // Candidates found after the channel opened would only re-create handshake data that the
    // host has already cleared.
    auto channelOpen = std::make_shared<bool>(false);
    QObject::connect(peer, &PeerConnection::connectionStateChanged, &session,
        &InternetPeerSession::applyPeerConnectionState);
    QObject::connect(peer, &PeerConnection::dataChannelAnnounced, &session,
        [session = QPointer(&session), channelOpen](DataChannel *channel) {
            if (!session)
                return;
            const auto noteOpen = [channelOpen](DataChannelState state) {
                if (state == DataChannelState::Open)
                    *channelOpen = true;
            };
            noteOpen(channel->state());
            QObject::connect(channel, &DataChannel::stateChanged, session, noteOpen);
            session->attachChannel(channel);
        });
    QObject::connect(peer, &PeerConnection::iceCandidateFound, &session,
        [token, record, channelOpen](const IceCandidate &candidate) {
            if (!candidate.candidate.isEmpty() && !*channelOpen)
                publishGuestCandidate(token, record, candidate);
        });

    co_await InternetSessionRecord::setGuestUid(record, user.uid);
    co_await peer->setRemoteDescription(offer);
    const SessionDescription answer = co_await peer->createAnswer();
    co_await peer->setLocalDescription(answer);
    co_await InternetSessionRecord::postAnswer(
        record, encryptEnvelope(token, answerPurpose, descriptionPayload(answer)));

    auto hostCandidates = InternetSessionRecord::candidates(record, CandidateSide::Host).listen();
    QObject::connect(hostCandidates.get(), &DatabaseListener::childAdded, &session,
        [session = QPointer(&session), token](const QString &, const QJsonValue &value) {
            if (!session)
                return;
            if (const auto candidate = openCandidate(token, hostCandidatePurpose, value))
                session->peerConnection()->addIceCandidate(*candidate);
        });
    keepListener(session, std::move(hostCandidates));

    auto wholeRecord = record.listen();
    QObject::connect(wholeRecord.get(), &DatabaseListener::valueChanged, &session,
        [session = QPointer(&session)](const QJsonValue &value) {
            // The host deleted the record: the share is over even if the channel never said so.
            if (!session || !value.isNull())
                return;
            session->publishFiles({});
            session->close(false);
        });
    keepListener(session, std::move(wholeRecord));
    // Under load the connection can report progress before the answer's write completes; a
    // later state is the truer one.
    if (session.state() == InternetConnectionState::Preparing)
        session.setState(InternetConnectionState::Connecting);
}

} // namespace

void InternetMatchmaker::setPeerConnectionFactory(PeerConnectionFactory factory)
{
    peerConnectionFactory() = std::move(factory);
}

QCoro::Task<std::unique_ptr<InternetPeerSession>> InternetMatchmaker::host(
    std::chrono::milliseconds lifetime, ShareSelection selection, std::optional<QString> password)
{
    std::optional<InternetShareSource> source
        = co_await InternetShareSource::fromSelection(std::move(selection));
    const FirebaseUser user = co_await InternetSessionRecord::ensureUser();
    auto handshake = std::make_shared<HostHandshake>(newJoinToken());
    const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addMSecs(lifetime.count());
    auto peer = co_await newPeerConnection(expiresAt);
    auto session = std::make_unique<InternetPeerSession>(handshake->token, true, expiresAt,
        std::move(peer), hostRecordHooks(handshake), std::move(source));

    std::exception_ptr failure;
    try {
        co_await offerAndPublish(*session, handshake, user, password.value_or(QString()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return std::move(session);
    // Nothing of a failed start may linger: no pipeline, no listener, no record.
    session.reset();
    if (handshake->writeStarted)
        co_await InternetSessionRecord::deleteRecord(handshake->record);
    std::rethrow_exception(failure);
}

QCoro::Task<std::unique_ptr<InternetPeerSession>> InternetMatchmaker::join(
    InternetJoinToken token, QString password)
{
    const FirebaseUser user = co_await InternetSessionRecord::ensureUser();
    const DatabaseReference record = InternetSessionRecord::sessionRecord(token.sessionId());
    const std::optional<QJsonObject> stored = co_await InternetSessionRecord::readRecord(record);
    if (!stored)
        throw StateError(QStringLiteral("This Internet share was not found or has expired."));
    const qint64 expiresAt = recordExpiry(*stored);
    if (QDateTime::currentMSecsSinceEpoch() > expiresAt)
        throw StateError(QStringLiteral("This Internet share has expired."));
    const QJsonObject offer = openOffer(token, *stored);
    co_await checkPassword(offer, password);
    const SessionDescription remoteOffer = descriptionFrom(offer);

    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(expiresAt, Qt::UTC);
    auto peer = co_await newPeerConnection(expiry);
    auto session = std::make_unique<InternetPeerSession>(
        token, false, expiry, std::move(peer), InternetRecordCleanup {});
    session->watchExpiry();
    std::exception_ptr failure;
    try {
        co_await answerAndListen(*session, record, user, remoteOffer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return std::move(session);
    session.reset();
    std::rethrow_exception(failure);
}
