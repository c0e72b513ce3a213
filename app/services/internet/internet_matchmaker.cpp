#include "services/internet/internet_matchmaker.h"

#include "domain/errors.h"
#include "platform/firebase/database_listener.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "services/internet/internet_matchmaker_signaling.h"
#include "services/internet/internet_session_envelope.h"
#include "services/internet/internet_session_record.h"
#include "services/internet/relay_credentials.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>
#include <array>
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

// Names an answer without showing it: the next offer says whose answer the last one took, so
// that a guest that lost the race for an offer knows to join the next one.
QString answerFingerprint(const QJsonValue &envelope)
{
    const QByteArray ciphertext
        = envelope.toObject().value(QLatin1String("ciphertext")).toString().toUtf8();
    return QString::fromLatin1(
        QCryptographicHash::hash(ciphertext, QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Guests served at once; the record shows no offer while this many are connected.
constexpr int mostGuestsAtOnce = 8;
// A handshake whose answer was taken but whose channel did not open by then is given up.
constexpr auto handshakeLimit = std::chrono::seconds(30);
// A guest's reconnect attempts: the waits before them, then the last one for every further
// attempt, and how long each may take to open its channel.
constexpr std::array reconnectDelays {std::chrono::milliseconds(250),
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
constexpr auto reconnectAttemptLimit = std::chrono::seconds(15);

// What the host's calls and callbacks share for the life of its share: the record, and the
// handshake of the offer published for the next guest.
struct HostHandshake
{
    HostHandshake(InternetJoinToken joinToken, QString typedPassword)
        : token(std::move(joinToken))
        , record(InternetSessionRecord::sessionRecord(token.sessionId()))
        , password(std::move(typedPassword))
    {
    }

    InternetJoinToken token;
    DatabaseReference record;
    QString password;
    // Drawn once: every offer of the share carries the same salt and verifier, which a guest
    // that rejoins recognises.
    QJsonObject passwordFields;
    // The offer now in the record, and its connection (owned by the session).
    qint64 generation = 0;
    PeerConnection *offered = nullptr;
    // Candidates found before the offer is in the record wait here, in the order found.
    bool published = false;
    QList<IceCandidate> queued;
    bool answerApplied = false;
    // The last answer taken, named in the next offer.
    QString takenAnswer;
    // Set once the record write began: a failed call then deletes the record.
    bool writeStarted = false;
    // The record shows no offer because the share is full.
    bool full = false;
    bool offering = false;
    QTimer *handshakeTimer = nullptr;
    // Set as soon as the session exists; its record hooks reach it through this.
    QPointer<InternetPeerSession> session;
};

QCoro::Task<> offerNext(
    QPointer<InternetPeerSession> session, std::shared_ptr<HostHandshake> handshake);

QCoro::Task<> publishHostCandidate(
    std::shared_ptr<HostHandshake> handshake, IceCandidate candidate, qint64 generation)
{
    QJsonObject payload = candidatePayload(candidate);
    payload.insert(QStringLiteral("generation"), generation);
    co_await InternetSessionRecord::pushCandidate(handshake->record, CandidateSide::Host,
        encryptEnvelope(handshake->token, hostCandidatePurpose, payload));
}

QCoro::Task<> publishLateHostCandidate(QPointer<InternetPeerSession> session,
    std::shared_ptr<HostHandshake> handshake, IceCandidate candidate, qint64 generation)
{
    try {
        co_await publishHostCandidate(handshake, candidate, generation);
    } catch (const std::exception &) {
        // Only the handshake of the offer it belongs to is lost, and it is retried.
        if (session && handshake->generation == generation && handshake->offered)
            session->dropPeerConnection(handshake->offered);
    }
}

// The offered connection will not connect: the next guest gets a fresh offer.
void giveUpHandshake(InternetPeerSession &session, std::shared_ptr<HostHandshake> handshake)
{
    if (!handshake->offered || handshake->offering)
        return;
    session.dropPeerConnection(std::exchange(handshake->offered, nullptr));
    offerNext(&session, handshake);
}

QCoro::Task<> applyAnswer(QPointer<InternetPeerSession> session,
    std::shared_ptr<HostHandshake> handshake, QJsonValue envelope)
{
    PeerConnection *offered = handshake->offered;
    const qint64 generation = handshake->generation;
    try {
        const QJsonObject payload = decryptEnvelope(
            handshake->token, answerPurpose, InternetSessionRecord::stringMap(envelope));
        // Only an answer to the offer in the record is of use.
        if (!sameGeneration(payload, generation))
            co_return;
        const SessionDescription answer = descriptionFrom(payload);
        if (!session || handshake->answerApplied || handshake->offered != offered)
            co_return;
        handshake->answerApplied = true;
        handshake->takenAnswer = answerFingerprint(envelope);
        co_await offered->setRemoteDescription(answer);
        if (!session || handshake->offered != offered)
            co_return;
        handshake->handshakeTimer->start(handshakeLimit);
        if (session->connectedGuestCount() == 0)
            session->setState(InternetConnectionState::Connecting);
    } catch (const std::exception &) {
        // Whatever anyone wrote that cannot be used leaves the host waiting for a real answer.
        if (handshake->offered == offered && handshake->generation == generation
            && handshake->answerApplied && session)
            giveUpHandshake(*session, handshake);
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
            if (value.isNull() || !handshake->published || handshake->answerApplied)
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
            if (!session || !handshake->offered || !handshake->published)
                return;
            if (const auto candidate = openCandidate(
                    handshake->token, guestCandidatePurpose, value, handshake->generation))
                handshake->offered->addIceCandidate(*candidate);
        });
    keepListener(session, std::move(candidates));
}

InternetRecordCleanup hostRecordHooks(std::shared_ptr<HostHandshake> handshake)
{
    return InternetRecordCleanup {
        [handshake]() -> QCoro::Task<> {
            // The offered connection became a guest's: the link goes to the next guest.
            handshake->offered = nullptr;
            if (handshake->handshakeTimer)
                handshake->handshakeTimer->stop();
            co_await offerNext(handshake->session, handshake);
        },
        [record = handshake->record] { return InternetSessionRecord::deleteRecord(record); },
    };
}

// A new connection and channel for the next guest, its offer sealed with the password data.
QCoro::Task<QJsonObject> makeOffer(
    InternetPeerSession &session, std::shared_ptr<HostHandshake> handshake, qint64 generation)
{
    auto connection = co_await newPeerConnection(session.expiresAt());
    PeerConnection *peer = connection.get();
    session.addPeerConnection(std::move(connection));
    session.attachChannel(peer->createDataChannel(channelLabel));
    handshake->offered = peer;
    handshake->published = false;
    handshake->answerApplied = false;
    handshake->queued.clear();
    QObject::connect(peer, &PeerConnection::iceCandidateFound, &session,
        [session = QPointer(&session), handshake, peer, generation](const IceCandidate &candidate) {
            // Once connected a candidate is of no use and would only re-create handshake data.
            if (candidate.candidate.isEmpty() || handshake->offered != peer)
                return;
            if (!handshake->published)
                handshake->queued.append(candidate);
            else
                publishLateHostCandidate(session, handshake, candidate, generation);
        });
    QObject::connect(peer, &PeerConnection::connectionStateChanged, &session,
        [session = QPointer(&session), handshake, peer](PeerConnectionState state) {
            if (session && state == PeerConnectionState::Failed && handshake->offered == peer)
                giveUpHandshake(*session, handshake);
        });

    const SessionDescription offer = co_await peer->createOffer();
    co_await peer->setLocalDescription(offer);
    QJsonObject payload = descriptionPayload(offer);
    const QJsonObject &passwordFields = handshake->passwordFields;
    for (auto field = passwordFields.begin(); field != passwordFields.end(); ++field)
        payload.insert(field.key(), field.value());
    payload.insert(QStringLiteral("generation"), generation);
    if (!handshake->takenAnswer.isEmpty())
        payload.insert(QStringLiteral("answered"), handshake->takenAnswer);
    co_return encryptEnvelope(handshake->token, offerPurpose, payload);
}

QCoro::Task<> publishQueuedCandidates(std::shared_ptr<HostHandshake> handshake)
{
    handshake->published = true;
    const qint64 generation = handshake->generation;
    const QList<IceCandidate> queued = std::exchange(handshake->queued, {});
    for (const IceCandidate &candidate : queued)
        co_await publishHostCandidate(handshake, candidate, generation);
}

// Writes the next generation's offer, or marks the share full while it has all its guests.
QCoro::Task<> offerNext(
    QPointer<InternetPeerSession> session, std::shared_ptr<HostHandshake> handshake)
{
    if (!session || handshake->offering)
        co_return;
    handshake->offering = true;
    const auto done = qScopeGuard([handshake] { handshake->offering = false; });
    const qint64 generation = handshake->generation + 1;
    try {
        if (session->connectedGuestCount() >= mostGuestsAtOnce) {
            handshake->full = true;
            handshake->generation = generation;
            co_await InternetSessionRecord::replaceOffer(handshake->record, int(generation), {});
            co_return;
        }
        handshake->full = false;
        handshake->generation = generation;
        const QJsonObject offer = co_await makeOffer(*session, handshake, generation);
        if (!session || handshake->generation != generation)
            co_return;
        co_await InternetSessionRecord::replaceOffer(handshake->record, int(generation), offer);
        if (!session || handshake->generation != generation)
            co_return;
        co_await publishQueuedCandidates(handshake);
    } catch (const std::exception &) {
        // The guests already in keep their connections; a share that cannot offer again
        // says so.
        if (session)
            session->setState(InternetConnectionState::Failed);
    }
}

// Everything of host after the session exists: first offer, record, listeners.
QCoro::Task<> offerAndPublish(
    InternetPeerSession &session, std::shared_ptr<HostHandshake> handshake, FirebaseUser user)
{
    session.publishFiles(session.source()->files());
    session.watchExpiry();
    handshake->handshakeTimer = new QTimer(&session);
    handshake->handshakeTimer->setSingleShot(true);
    QObject::connect(handshake->handshakeTimer, &QTimer::timeout, &session,
        [session = QPointer(&session), handshake] {
            if (session)
                giveUpHandshake(*session, handshake);
        });
    // A guest that left frees its place in a full share.
    QObject::connect(&session, &InternetPeerSession::guestsChanged, &session,
        [session = QPointer(&session), handshake] {
            if (session && handshake->full && session->connectedGuestCount() < mostGuestsAtOnce)
                offerNext(session, handshake);
        });

    handshake->passwordFields = co_await offerPasswordFields(handshake->password);
    handshake->generation = 1;
    handshake->offering = true;
    const QJsonObject offer = co_await makeOffer(session, handshake, handshake->generation);
    handshake->writeStarted = true;
    co_await InternetSessionRecord::createRecord(
        handshake->record, user.uid, session.expiresAt().toMSecsSinceEpoch(), offer);
    co_await publishQueuedCandidates(handshake);
    handshake->offering = false;

    listenForAnswer(session, handshake);
    listenForGuestCandidates(session, handshake);
    session.setState(InternetConnectionState::WaitingForPeer);
}

// What a guest keeps for joining again: the record, who it is, and the password data it
// checked, so that a rejoin never asks for the password again.
struct GuestHandshake
{
    GuestHandshake(InternetJoinToken joinToken, DatabaseReference sessionRecord,
        FirebaseUser signedIn, QByteArray checkedPassword)
        : token(std::move(joinToken))
        , record(std::move(sessionRecord))
        , user(std::move(signedIn))
        , acceptedPassword(std::move(checkedPassword))
    {
    }

    InternetJoinToken token;
    DatabaseReference record;
    FirebaseUser user;
    QByteArray acceptedPassword;
    std::optional<qint64> generation;
    PeerConnection *current = nullptr;
    bool reconnecting = false;
    // Counts the joins; a join outlived by a newer one stops where it is.
    int attempt = 0;
    // The answer this guest last wrote.
    QString postedAnswer;
};

// Thrown into a join that a newer one replaced.
struct ReplacedAttempt : std::runtime_error
{
    ReplacedAttempt()
        : std::runtime_error("A newer attempt to join replaced this one.")
    {
    }
};

QCoro::Task<> publishGuestCandidate(
    std::shared_ptr<GuestHandshake> guest, IceCandidate candidate, std::optional<qint64> generation)
{
    try {
        QJsonObject payload = candidatePayload(candidate);
        if (generation)
            payload.insert(QStringLiteral("generation"), *generation);
        co_await InternetSessionRecord::pushCandidate(guest->record, CandidateSide::Guest,
            encryptEnvelope(guest->token, guestCandidatePurpose, payload));
    } catch (const std::exception &) {
        // The host may still reach the guest through its other candidates.
    }
}

// One answer to the offer in the record, on a new connection that replaces the old one.
QCoro::Task<> answerOffer(
    InternetPeerSession &session, std::shared_ptr<GuestHandshake> guest, QJsonObject offer)
{
    const int attempt = ++guest->attempt;
    QPointer<InternetPeerSession> alive(&session);
    const auto stillMine = [&] {
        if (!alive || guest->attempt != attempt)
            throw ReplacedAttempt();
    };
    const SessionDescription remoteOffer = descriptionFrom(offer);
    const std::optional<qint64> generation = payloadGeneration(offer);
    auto connection = co_await newPeerConnection(session.expiresAt());
    stillMine();
    PeerConnection *peer = connection.get();
    session.addPeerConnection(std::move(connection));
    guest->current = peer;
    guest->generation = generation;
    // Candidates found after the channel opened would only re-create handshake data that the
    // host has already cleared.
    auto channelOpen = std::make_shared<bool>(false);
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
        [guest, channelOpen, generation, peer](const IceCandidate &candidate) {
            if (!candidate.candidate.isEmpty() && !*channelOpen && guest->current == peer)
                publishGuestCandidate(guest, candidate, generation);
        });

    co_await InternetSessionRecord::setGuestUid(guest->record, guest->user.uid);
    stillMine();
    co_await peer->setRemoteDescription(remoteOffer);
    stillMine();
    const SessionDescription answer = co_await peer->createAnswer();
    stillMine();
    co_await peer->setLocalDescription(answer);
    stillMine();
    QJsonObject payload = descriptionPayload(answer);
    if (generation)
        payload.insert(QStringLiteral("generation"), *generation);
    const QJsonObject sealed = encryptEnvelope(guest->token, answerPurpose, payload);
    guest->postedAnswer = answerFingerprint(sealed);
    co_await InternetSessionRecord::postAnswer(guest->record, sealed);
}

QCoro::Task<> reconnect(
    QPointer<InternetPeerSession> session, std::shared_ptr<GuestHandshake> guest);

bool answeredOther(const GuestHandshake &guest, const QJsonObject &record)
{
    try {
        const QJsonObject offer = openOffer(guest.token, record);
        const QJsonValue answered = offer.value(QLatin1String("answered"));
        return answered.isString() && answered.toString() != guest.postedAnswer;
    } catch (const std::exception &) {
        // A full share or an offer being replaced says nothing about this guest's answer.
        return false;
    }
}

// One watch of the whole record: the host's candidates as they come, and the end of the
// share when the record goes. One stream per guest, so that several guests in one process stay
// within the client's few connections per server.
void listenAsGuest(InternetPeerSession &session, std::shared_ptr<GuestHandshake> guest)
{
    auto wholeRecord = guest->record.listen();
    auto seen = std::make_shared<QSet<QString>>();
    QObject::connect(wholeRecord.get(), &DatabaseListener::valueChanged, &session,
        [session = QPointer(&session), guest, seen](const QJsonValue &value) {
            if (!session)
                return;
            // The host deleted the record: the share is over even if the channel never said so.
            if (value.isNull()) {
                session->publishFiles({});
                session->close(false);
                return;
            }
            // The link is offered anew while this guest is not in: when the offer names another
            // answer than this guest's, that guest won the race and this one joins the new offer.
            const std::optional<qint64> recordGeneration = payloadGeneration(value.toObject());
            if (guest->generation && recordGeneration && *recordGeneration > *guest->generation
                && session->state() != InternetConnectionState::Connected
                && answeredOther(*guest, value.toObject()))
                reconnect(session, guest);
            const QJsonObject candidates = value.toObject()
                                               .value(QLatin1String("candidates"))
                                               .toObject()
                                               .value(QLatin1String("host"))
                                               .toObject();
            for (auto child = candidates.begin(); child != candidates.end(); ++child) {
                if (!guest->current || seen->contains(child.key()))
                    continue;
                seen->insert(child.key());
                if (const auto candidate = openCandidate(
                        guest->token, hostCandidatePurpose, child.value(), guest->generation))
                    guest->current->addIceCandidate(*candidate);
            }
        });
    keepListener(session, std::move(wholeRecord));
}

// What one attempt to join again came to.
enum class Rejoin { Connected, Ended, Refused, Again };

// Until the channel opened, the attempt's connection failed, or the time is up.
QCoro::Task<bool> connectedBefore(
    QPointer<InternetPeerSession> session, std::chrono::steady_clock::time_point deadline)
{
    while (session && session->state() != InternetConnectionState::Connected
        && session->state() != InternetConnectionState::Closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            co_return false;
        const auto state = co_await qCoro(session.data(), &InternetPeerSession::stateChanged, left);
        if (state
            && (*state == InternetConnectionState::Disconnected
                || *state == InternetConnectionState::Failed))
            co_return false;
    }
    co_return session && session->state() == InternetConnectionState::Connected;
}

QCoro::Task<Rejoin> rejoinOnce(QPointer<InternetPeerSession> session,
    std::shared_ptr<GuestHandshake> guest, std::chrono::steady_clock::time_point deadline)
{
    const std::optional<QJsonObject> stored
        = co_await InternetSessionRecord::readRecord(guest->record);
    if (!session)
        co_return Rejoin::Ended;
    if (!stored || QDateTime::currentMSecsSinceEpoch() > recordExpiry(*stored))
        co_return Rejoin::Ended;
    const QJsonObject offer = openOffer(guest->token, *stored);
    // Another password than the one given: only the person may say it.
    if (passwordFingerprint(offer) != guest->acceptedPassword)
        co_return Rejoin::Refused;
    co_await answerOffer(*session, guest, offer);
    co_return co_await connectedBefore(session, deadline) ? Rejoin::Connected : Rejoin::Again;
}

// The attempt, or Again once its time is up; a request that hangs on a dead network is left
// to its own time-out in the background, where a newer attempt has replaced it.
QCoro::Task<Rejoin> rejoinWithin(
    QPointer<InternetPeerSession> session, std::shared_ptr<GuestHandshake> guest)
{
    const auto deadline = std::chrono::steady_clock::now() + reconnectAttemptLimit;
    auto outcome = std::make_shared<std::optional<Rejoin>>();
    auto ended = std::make_shared<QPromise<void>>();
    ended->start();
    QFutureWatcher<void> watcher;
    watcher.setFuture(ended->future());
    [](QPointer<InternetPeerSession> session, std::shared_ptr<GuestHandshake> guest,
        std::chrono::steady_clock::time_point deadline,
        std::shared_ptr<std::optional<Rejoin>> outcome,
        std::shared_ptr<QPromise<void>> ended) -> QCoro::Task<> {
        try {
            *outcome = co_await rejoinOnce(session, guest, deadline);
        } catch (const std::exception &) {
            // A full share, a record being rewritten or a network still down.
            *outcome = Rejoin::Again;
        }
        ended->finish();
    }(session, guest, deadline, outcome, ended);
    if (!*outcome)
        co_await qCoro(&watcher, &QFutureWatcherBase::finished, reconnectAttemptLimit);
    if (!*outcome)
        ++guest->attempt;
    co_return outcome->value_or(Rejoin::Again);
}

// Joins the share again after the connection was lost, until it works or the share ends.
QCoro::Task<> reconnect(
    QPointer<InternetPeerSession> session, std::shared_ptr<GuestHandshake> guest)
{
    if (guest->reconnecting)
        co_return;
    guest->reconnecting = true;
    const auto done = qScopeGuard([guest] { guest->reconnecting = false; });
    for (std::size_t attempt = 0; session && session->state() != InternetConnectionState::Closed;
         ++attempt) {
        co_await QCoro::sleepFor(reconnectDelays.at(std::min(attempt, reconnectDelays.size() - 1)));
        if (!session || session->state() == InternetConnectionState::Closed)
            co_return;
        switch (co_await rejoinWithin(session, guest)) {
        case Rejoin::Connected:
            co_return;
        case Rejoin::Ended:
            if (session) {
                session->publishFiles({});
                session->close(false);
            }
            co_return;
        case Rejoin::Refused:
            if (session)
                session->setState(InternetConnectionState::Failed);
            co_return;
        case Rejoin::Again:
            break;
        }
    }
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
    auto handshake = std::make_shared<HostHandshake>(newJoinToken(), password.value_or(QString()));
    const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addMSecs(lifetime.count());
    auto session = std::make_unique<InternetPeerSession>(
        handshake->token, true, expiresAt, nullptr, hostRecordHooks(handshake), std::move(source));
    session->setLaneConnectionFactory([expiresAt] { return newPeerConnection(expiresAt); });
    handshake->session = session.get();

    std::exception_ptr failure;
    try {
        co_await offerAndPublish(*session, handshake, user);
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
    // The offer's description is checked before anything is created.
    descriptionFrom(offer);

    auto guest = std::make_shared<GuestHandshake>(token, record, user, passwordFingerprint(offer));
    auto session = std::make_unique<InternetPeerSession>(token, false,
        QDateTime::fromMSecsSinceEpoch(expiresAt, Qt::UTC), nullptr, InternetRecordCleanup {});
    session->setLaneConnectionFactory(
        [end = session->expiresAt()] { return newPeerConnection(end); });
    session->watchExpiry();
    std::exception_ptr failure;
    try {
        co_await answerOffer(*session, guest, offer);
        listenAsGuest(*session, guest);
        QObject::connect(session.get(), &InternetPeerSession::connectionLost, session.get(),
            [session = QPointer(session.get()), guest] { reconnect(session, guest); });
        // Under load the connection can report progress before the answer's write completes;
        // a later state is the truer one.
        if (session->state() == InternetConnectionState::Preparing)
            session->setState(InternetConnectionState::Connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return std::move(session);
    session.reset();
    std::rethrow_exception(failure);
}
