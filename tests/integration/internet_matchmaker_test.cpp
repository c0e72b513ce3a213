/*
 * Drives Internet sharing end to end by letting a host and one or two guests meet through a
 * session record on a local backend, then checking both the sessions' states and the raw record.
 * The fixture points the Firebase app at that backend, installs a network manager that can refuse
 * chosen requests, and supplies the factory from which the matchmaker gets its peer connections.
 * Tests start a host or write a record by hand, join with the token, and decrypt what was stored
 * to inspect it. Connections and channels are tracked through weak pointers, so a test can tell
 * how many were made and whether one has been destroyed. Teardown has to undo the global hooks,
 * because they refer to members of the fixture.
 */
#include "domain/errors.h"
#include "fakes/task_waiter.h"
#include "firebase_test_support.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/firebase/firebase_options.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "services/internet/internet_matchmaker.h"
#include "services/internet/internet_session_envelope.h"
#include "services/internet/internet_session_record.h"
#include "support/state_error_text.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace firebasetest;
using namespace std::chrono_literals;

namespace {

// Bounds the steps that wait for a real connection to come up; waits for mere record changes use
// the default of waitUntil instead.
constexpr auto handshakeLimit = 60s;
constexpr auto lifetime = std::chrono::minutes(15);

// A real webrtcbin connection on 127.0.0.1 whose local description completes only once it has
// found a candidate, so that a host always finds candidates before its record exists.
class CandidateFirstConnection : public PeerConnection
{
public:
    explicit CandidateFirstConnection(std::unique_ptr<PeerConnection> inner)
        : m_inner(std::move(inner))
    {
        // The flag is set before the signal is passed on. An empty candidate string marks the end
        // of gathering in WebRTC, so it is forwarded like the others but does not count as a find.
        connect(m_inner.get(), &PeerConnection::iceCandidateFound, this,
            [this](const IceCandidate &candidate) {
                m_found = m_found || !candidate.candidate.isEmpty();
                Q_EMIT iceCandidateFound(candidate);
            });
        connect(m_inner.get(), &PeerConnection::connectionStateChanged, this,
            &PeerConnection::connectionStateChanged);
        connect(m_inner.get(), &PeerConnection::dataChannelAnnounced, this,
            &PeerConnection::dataChannelAnnounced);
    }

    PeerConnectionState connectionState() const override { return m_inner->connectionState(); }
    DataChannel *createDataChannel(const QString &label) override
    {
        return m_inner->createDataChannel(label);
    }
    QCoro::Task<SessionDescription> createOffer() override { return m_inner->createOffer(); }
    QCoro::Task<SessionDescription> createAnswer() override { return m_inner->createAnswer(); }
    // The description is taken by value so that the coroutine keeps its own copy while it is
    // suspended.
    QCoro::Task<> setLocalDescription(SessionDescription description) override
    {
        co_await m_inner->setLocalDescription(description);
        // Polls instead of waiting on a signal, since a candidate may already have arrived during
        // the inner call. The wait ends after 2000 rounds of 5 ms, about 10 seconds, and then
        // completes even without a candidate. The flag is not reset, so a later call on the same
        // connection returns as soon as the inner one does.
        for (int round = 0; !m_found && round < 2000; ++round)
            co_await QCoro::sleepFor(5ms);
    }
    QCoro::Task<> setRemoteDescription(SessionDescription description) override
    {
        return m_inner->setRemoteDescription(description);
    }
    void addIceCandidate(const IceCandidate &candidate) override
    {
        m_inner->addIceCandidate(candidate);
    }
    QCoro::Task<> close() override { return m_inner->close(); }

private:
    std::unique_ptr<PeerConnection> m_inner;
    bool m_found = false;
};

// Sends the requests a test picks (by method and path) to a closed port, so that exactly those
// fail.
class RefusingNetwork : public QNetworkAccessManager
{
public:
    // While this is empty nothing is refused, because a custom request carries a non-empty verb.
    // Clearing it is therefore enough to switch the refusals off, whatever pattern is still set.
    QByteArray refusedMethod;
    // Matched against the URL's path without the query, and unanchored, so a pattern needs its own
    // ^ and $ to pin down one location.
    QRegularExpression refusedPath;

protected:
    QNetworkReply *createRequest(
        Operation operation, const QNetworkRequest &request, QIODevice *data) override
    {
        // Custom requests carry their verb as text in this attribute. A request sent through the
        // plain get, post or put calls has another operation value and passes through untouched,
        // even if its method and path would fit.
        const QByteArray method
            = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        if (operation != CustomOperation || method != refusedMethod
            || !refusedPath.match(request.url().path()).hasMatch())
            return QNetworkAccessManager::createRequest(operation, request, data);
        // Copying the request keeps its verb and headers and changes just the target. The caller
        // thus gets a normal asynchronous reply that fails to connect, not an HTTP error status.
        QNetworkRequest refused(request);
        refused.setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())));
        return QNetworkAccessManager::createRequest(operation, refused, data);
    }

private:
    // Listening without a port number lets the system pick a free one. The server is destroyed on
    // return, after the number has been read, so nobody is listening there when the request goes
    // out.
    static quint16 closedPort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost);
        return server.serverPort();
    }
};

// A connection that reports itself connected as soon as its local description is set, as a
// real one can when the answer's write is slow to complete.
class EagerConnection : public PeerConnection
{
public:
    PeerConnectionState connectionState() const override { return m_state; }
    DataChannel *createDataChannel(const QString &) override { return nullptr; }
    QCoro::Task<SessionDescription> createOffer() override { co_return {"offer", "v=0\r\n"}; }
    QCoro::Task<SessionDescription> createAnswer() override { co_return {"answer", "v=0\r\n"}; }
    QCoro::Task<> setLocalDescription(SessionDescription) override
    {
        // The state is stored before the signal goes out, so a listener that asks
        // connectionState() from its handler already reads Connected. Listeners run before this
        // coroutine finishes, hence before the awaiting caller can take its next step.
        m_state = PeerConnectionState::Connected;
        Q_EMIT connectionStateChanged(m_state);
        co_return;
    }
    QCoro::Task<> setRemoteDescription(SessionDescription) override { co_return; }
    void addIceCandidate(const IceCandidate &) override { }
    QCoro::Task<> close() override { co_return; }

private:
    PeerConnectionState m_state = PeerConnectionState::New;
};

struct FoundCandidate
{
    IceCandidate candidate;
    // True if nothing was stored under /sessions at the moment the candidate was reported.
    bool beforeRecord = false;
};

// Replaces each value by whether it is a non-empty string, so an envelope can be compared without
// knowing its random content. For example {"nonce": "AA", "mac": ""} becomes {"nonce": true,
// "mac": false}. A value that is not an object gives an empty shape, which fails the comparison
// with the expected one.
QJsonObject envelopeShape(const QJsonValue &value)
{
    QJsonObject shape;
    const QJsonObject envelope = value.toObject();
    for (auto it = envelope.begin(); it != envelope.end(); ++it)
        shape.insert(it.key(), it.value().isString() && !it.value().toString().isEmpty());
    return shape;
}

// Equality with this demands exactly these three keys, so a plaintext field left beside the
// ciphertext would also be caught.
const QJsonObject sealed {{"ciphertext", true}, {"mac", true}, {"nonce", true}};

// Host and guest in one process, each with its own real webrtcbin peer on 127.0.0.1, meeting
// through the local backend. Both sides use the default app and so one anonymous user.
class InternetMatchmakerHandshake : public testing::Test
{
protected:
    // Creates the shared folder once for the whole suite; the tests just read it. It holds three
    // files, one in a subfolder and one empty, which is why the tests wait for a file list of size
    // 3.
    static void SetUpTestSuite()
    {
        shareDir = new QTemporaryDir;
        for (const auto &[name, size] :
            {std::pair {"a.txt", 1000}, {"nested/b.bin", 70000}, {"empty.txt", 0}}) {
            // Opening a file does not create its parent, so the folder for nested/b.bin must exist
            // first.
            QDir().mkpath(QFileInfo(shareDir->filePath(name)).absolutePath());
            QFile file(shareDir->filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(size, 'x'));
        }
    }
    static void TearDownTestSuite()
    {
        delete shareDir;
        shareDir = nullptr;
    }

    // The backend has to be running before its host is read into the environment, and the
    // environment is filled in before the app is created.
    void SetUp() override
    {
        backend.start();
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", backend.emulatorHost().toUtf8());
        qputenv("FIREBASE_DATABASE_EMULATOR_HOST", backend.emulatorHost().toUtf8());
        FirebaseApp::initializeApp(projectOptions());
        FirebaseApp::setNetworkAccessManager(&network);
        // GStreamer starts with the first connection, so that the cases that never make one
        // also never leave its background warm-up running at exit.
        InternetMatchmaker::setPeerConnectionFactory([this] {
            // An exception is how a factory that must return a connection reports that the
            // framework did not start.
            if (const auto failure = initializeMediaFramework())
                throw std::runtime_error(failure->toStdString());
            const PeerConnectionConfiguration loopback {{}, {QStringLiteral("127.0.0.1")}};
            auto connection
                = std::make_unique<CandidateFirstConnection>(createGstPeerConnection(loopback));
            // The first connection of a test belongs to the host, since hosting comes before
            // joining in the tests that make real connections. Later ones, such as a guest's, must
            // not add to hostFound.
            if (connections.empty()) {
                // Attached before the matchmaker receives the connection, so this handler runs
                // ahead of any the matchmaker adds and looks at the database before the matchmaker
                // can react to the candidate.
                QObject::connect(connection.get(), &PeerConnection::iceCandidateFound,
                    [this](const IceCandidate &candidate) {
                        if (!candidate.candidate.isEmpty())
                            hostFound.push_back({candidate, storedSessions().isNull()});
                    });
            }
            QObject::connect(connection.get(), &PeerConnection::dataChannelAnnounced,
                [this](DataChannel *channel) { announced.emplace_back(channel); });
            // Ownership goes to the caller. The weak pointer kept here turns null when the
            // connection is destroyed, but its entry stays, so the size counts connections made,
            // not connections alive.
            connections.emplace_back(connection.get());
            return connection;
        });
    }

    // The sessions go first, while the factory, network manager and environment they were started
    // with are still in place. The factory captures this fixture and the app holds a pointer to
    // its network member, so both hooks must be cleared before the fixture is destroyed.
    void TearDown() override
    {
        guest.reset();
        host.reset();
        InternetMatchmaker::setPeerConnectionFactory({});
        FirebaseApp::setNetworkAccessManager(nullptr);
        qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        qunsetenv("FIREBASE_DATABASE_EMULATOR_HOST");
    }

    // Reads the backend directly instead of through the app's client, so the result does not
    // depend on the code under test. It is null when no session is stored.
    QJsonValue storedSessions() const { return backend.read(databaseNamespace, "/sessions"); }
    QJsonValue stored(const InternetJoinToken &token) const
    {
        return backend.read(databaseNamespace, "/sessions/" + token.sessionId());
    }

    // Blocks until hosting has completed, so the token and the stored record can be used right
    // after it returns.
    void startHost(std::optional<QString> password = std::nullopt)
    {
        host = awaitTask(InternetMatchmaker::host(lifetime,
                             ShareSelection::fromOriginalFolder(shareDir->path()), password),
            handshakeLimit);
    }

    // A record as a host would write it, with an offer that no peer connection made.
    InternetJoinToken writeRecord(qint64 expiresAt, const QString &password)
    {
        const InternetJoinToken token = newJoinToken();
        const FirebaseUser user = awaitTask(InternetSessionRecord::ensureUser());
        QJsonObject offer {{"sdp", "v=0\r\n"}, {"type", "offer"}};
        // The password fields are merged into the offer before it is encrypted, so the salt and
        // verifier end up inside the sealed envelope and not in the clear part of the record. The
        // expiry is in milliseconds since the epoch and may lie in the past.
        const QJsonObject fields = awaitTask(offerPasswordFields(password));
        for (auto it = fields.begin(); it != fields.end(); ++it)
            offer.insert(it.key(), it.value());
        awaitTask(InternetSessionRecord::createRecord(
            InternetSessionRecord::sessionRecord(token.sessionId()), user.uid, expiresAt,
            encryptEnvelope(token, offerPurpose, offer)));
        return token;
    }

    static inline QTemporaryDir *shareDir = nullptr;
    DevBackend backend;
    RefusingNetwork network;
    std::vector<QPointer<PeerConnection>> connections;
    std::vector<FoundCandidate> hostFound;
    // Channels that a peer was told about by the other side. With one host and one guest this is
    // the guest's end.
    std::vector<QPointer<DataChannel>> announced;
    std::unique_ptr<InternetPeerSession> host;
    std::unique_ptr<InternetPeerSession> guest;
};

TEST_F(InternetMatchmakerHandshake, RecordLifeFromOfferToDelete)
{
    // The spaces around the password are deliberate: the guests below join with "open sesame",
    // which works only if surrounding whitespace is ignored.
    startHost(QStringLiteral("  open sesame "));
    EXPECT_EQ(host->state(), InternetConnectionState::WaitingForPeer);
    EXPECT_EQ(host->files().size(), 3);
    const InternetJoinToken token = host->token();
    const QString uid = FirebaseApp::auth().currentUser()->uid;

    // Written by host: the bookkeeping in the clear, the offer and candidates sealed.
    const QJsonObject created = stored(token).toObject();
    // QJsonObject returns its keys sorted, so the expected lists in these tests must be in
    // alphabetical order.
    EXPECT_EQ(created.keys(),
        (QStringList {
            "candidates", "createdAt", "expiresAt", "generation", "hostUid", "offer", "status"}));
    EXPECT_TRUE(created["createdAt"].isDouble());
    // Millisecond timestamps are far below 2^53, so they survive the trip through a JSON double
    // exactly and can be compared with ==.
    EXPECT_EQ(created["expiresAt"].toDouble(), double(host->expiresAt().toMSecsSinceEpoch()));
    EXPECT_EQ(created["generation"], QJsonValue(1));
    EXPECT_EQ(created["hostUid"], QJsonValue(uid));
    EXPECT_EQ(created["status"], QJsonValue("waiting"));
    EXPECT_EQ(envelopeShape(created["offer"]), sealed);
    const QJsonObject offer = decryptEnvelope(token, offerPurpose, created["offer"].toObject());
    EXPECT_EQ(offer.keys(),
        (QStringList {
            "generation", "passwordProtected", "passwordSalt", "passwordVerifier", "sdp", "type"}));
    EXPECT_EQ(offer["generation"], QJsonValue(1));
    EXPECT_EQ(offer["passwordProtected"], QJsonValue(true));
    EXPECT_TRUE(offer["sdp"].toString().startsWith("v=0"));
    EXPECT_EQ(offer["type"], QJsonValue("offer"));
    const QJsonObject candidates = created["candidates"].toObject();
    EXPECT_EQ(candidates.keys(), QStringList {"host"});
    for (const QJsonValue &child : candidates["host"].toObject())
        EXPECT_EQ(envelopeShape(child), sealed);

    // Every value of the record a third party saw, to check what the guest wrote.
    Client observer(backend);
    // The observer signs in as a user of its own, and the recorder listens before the guest joins.
    // The answer is removed again once the guest is connected, so a later read of the record would
    // miss it.
    awaitTask(observer.auth.signInAnonymously());
    Recorder watcher(observer.database.ref("/sessions/" + token.sessionId()).listen());

    guest
        = awaitTask(InternetMatchmaker::join(token, QStringLiteral("open sesame")), handshakeLimit);
    // Joining returns before the peers are connected; the connection completes while the next wait
    // runs.
    EXPECT_EQ(guest->state(), InternetConnectionState::Connecting);
    EXPECT_EQ(guest->expiresAt(), host->expiresAt());
    // The file list reaches the guest over the connection itself, so once it is there both sides
    // can be expected to be Connected without a further wait.
    ASSERT_TRUE(waitUntil([&] { return guest->files().size() == 3; }, handshakeLimit));
    EXPECT_EQ(host->state(), InternetConnectionState::Connected);
    EXPECT_EQ(guest->state(), InternetConnectionState::Connected);

    // Once connected the first guest's handshake goes and the next guest's offer comes.
    const QStringList waiting {
        "candidates", "createdAt", "expiresAt", "generation", "hostUid", "offer", "status"};
    // Waits for the generation and the key list together. The list has no answer and no guestUid,
    // so a record that still holds traces of the first guest does not pass.
    ASSERT_TRUE(waitUntil([&] {
        const QJsonObject record = stored(token).toObject();
        return record["generation"] == QJsonValue(2) && record.keys() == waiting;
    }));
    const QJsonObject second = stored(token).toObject();
    EXPECT_EQ(second["status"], QJsonValue("waiting"));
    // The same createdAt shows that the record was reused and not created anew. The new sdp shows
    // that the next guest gets a fresh offer, while the unchanged verifier keeps the old password
    // valid.
    EXPECT_EQ(second["createdAt"].toDouble(), created["createdAt"].toDouble());
    const QJsonObject nextOffer = decryptEnvelope(token, offerPurpose, second["offer"].toObject());
    EXPECT_EQ(nextOffer["generation"], QJsonValue(2));
    EXPECT_NE(nextOffer["sdp"], offer["sdp"]);
    EXPECT_EQ(nextOffer["passwordVerifier"], offer["passwordVerifier"]);

    // Takes the first recorded snapshot that contains an answer, since the stored record has
    // already moved on to the next generation.
    const auto joined = std::find_if(watcher.values.begin(), watcher.values.end(),
        [](const QJsonValue &value) { return value.toObject().contains("answer"); });
    ASSERT_NE(joined, watcher.values.end());
    EXPECT_EQ(joined->toObject()["status"], QJsonValue("connecting"));
    EXPECT_EQ(joined->toObject()["guestUid"], QJsonValue(uid));
    EXPECT_EQ(envelopeShape(joined->toObject()["answer"]), sealed);
    const QJsonObject answer
        = decryptEnvelope(token, answerPurpose, joined->toObject()["answer"].toObject());
    EXPECT_EQ(answer.keys(), (QStringList {"generation", "sdp", "type"}));
    EXPECT_EQ(answer["generation"], QJsonValue(1));
    EXPECT_EQ(answer["type"], QJsonValue("answer"));
    // Snapshots from before the guest wrote anything have no guest children, and the emptiness
    // check must come first because begin() of an empty object cannot be dereferenced. One
    // snapshot whose first guest candidate decrypts to a non-empty string is enough.
    const bool guestCandidatesSeen
        = std::any_of(watcher.values.begin(), watcher.values.end(), [&](const QJsonValue &value) {
              const QJsonObject children = value["candidates"].toObject()["guest"].toObject();
              return !children.isEmpty()
                  && !decryptEnvelope(token, guestCandidatePurpose,
                      children.begin().value().toObject())["candidate"]
                          .toString()
                          .isEmpty();
          });
    EXPECT_TRUE(guestCandidatesSeen);

    // A stranger without the key writes garbage, and a key holder an answer to the old
    // generation: neither disturbs the next guest, who joins the same link.
    const DatabaseReference observed = observer.database.ref("/sessions/" + token.sessionId());
    // Has the three keys of an envelope, so it gets past a check of the shape and has to be turned
    // down when it is decrypted.
    const QJsonObject garbage {
        {"nonce", "AAAAAAAAAAAAAAAA"}, {"ciphertext", "AAAA"}, {"mac", "AAAAAAAAAAAAAAAAAAAAAA"}};
    awaitTask(InternetSessionRecord::postAnswer(observed, garbage));
    awaitTask(InternetSessionRecord::pushCandidate(observed, CandidateSide::Guest, garbage));
    // This one decrypts properly. The record is at generation 2 by now, so the 1 inside the
    // payload is what tells the host to ignore it.
    awaitTask(InternetSessionRecord::postAnswer(observed,
        encryptEnvelope(
            token, answerPurpose, {{"sdp", "v=0\r\n"}, {"type", "answer"}, {"generation", 1}})));
    std::unique_ptr<InternetPeerSession> secondGuest
        = awaitTask(InternetMatchmaker::join(token, QStringLiteral("open sesame")), handshakeLimit);
    ASSERT_TRUE(waitUntil([&] { return secondGuest->files().size() == 3; }, handshakeLimit));
    EXPECT_EQ(secondGuest->state(), InternetConnectionState::Connected);
    // A second guest gets a connection of its own and must not cost the first one its place.
    EXPECT_EQ(guest->state(), InternetConnectionState::Connected);
    ASSERT_TRUE(waitUntil([&] { return host->connectedGuestCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return host->guests().size() == 2; }));
    // The generation rises by one for each guest that connects: 1 for the first offer, 2 after the
    // first guest, 3 after the second.
    ASSERT_TRUE(waitUntil([&] { return stored(token).toObject()["generation"] == QJsonValue(3); }))
        << QJsonDocument(stored(token).toObject()).toJson().toStdString();

    // Closing has to finish with the record deleted, so the null check needs no wait. The guests
    // notice a little later, which is why their states are polled.
    awaitTask(host->close());
    EXPECT_EQ(stored(token), QJsonValue::Null);
    ASSERT_TRUE(waitUntil([&] {
        return guest->state() == InternetConnectionState::Closed
            && secondGuest->state() == InternetConnectionState::Closed;
    }));
    EXPECT_TRUE(guest->files().isEmpty());
}

TEST_F(InternetMatchmakerHandshake, HostCandidatesFoundBeforeTheRecordFollowItInOrder)
{
    startHost();
    const InternetJoinToken token = host->token();
    std::vector<std::string> early;
    for (const FoundCandidate &found : hostFound) {
        if (found.beforeRecord)
            early.push_back(found.candidate.candidate.toStdString());
    }
    // With no early candidates the comparison at the end would hold trivially, so the test insists
    // on at least one.
    ASSERT_FALSE(early.empty());

    // Push keys sort in the order the children were written.
    const QJsonObject children
        = stored(token).toObject()["candidates"].toObject()["host"].toObject();
    std::vector<std::string> published;
    for (auto it = children.begin(); it != children.end(); ++it) {
        const QJsonObject payload
            = decryptEnvelope(token, hostCandidatePurpose, it.value().toObject());
        EXPECT_EQ(
            payload.keys(), (QStringList {"candidate", "generation", "sdpMLineIndex", "sdpMid"}));
        EXPECT_TRUE(payload["sdpMLineIndex"].isDouble());
        EXPECT_TRUE(payload["sdpMid"].isString());
        const std::string candidate = payload["candidate"].toString().toStdString();
        // Candidates found after the record existed may be stored too and are skipped here. With
        // early ones a, b and stored children a, b, c the result is a, b, while a lost, repeated
        // or swapped early candidate makes the lists differ.
        if (std::find(early.begin(), early.end(), candidate) != early.end())
            published.push_back(candidate);
    }
    EXPECT_EQ(published, early);
}

TEST_F(InternetMatchmakerHandshake, JoinRefusalsComeBeforeAnythingIsWritten)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 later = now + 3600000;
    struct Case
    {
        const char *name;
        std::optional<qint64> expiresAt; // none: no record at all
        const char *hostPassword;
        const char *guestPassword;
        const char *message;
    };
    // The blank password " \t " must count as none given, so it asks for a password instead of
    // calling it incorrect. "Secret" against "secret" shows that case matters.
    const Case cases[] = {
        {"missing record", std::nullopt, "", "",
            "This Internet share was not found or has expired."},
        {"expired", now - 1000, "", "", "This Internet share has expired."},
        {"no password", later, "secret", " \t ", "This Internet share requires a password."},
        {"wrong password", later, "secret", "Secret", "Incorrect session password."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without an expiry the token is new and no record is written for it, so the stored value
        // is null both before and after the attempt.
        const InternetJoinToken token = c.expiresAt
            ? writeRecord(*c.expiresAt, QString::fromUtf8(c.hostPassword))
            : newJoinToken();
        const QJsonValue before = stored(token);
        // Started without awaiting, so that the error is kept for its text to be compared instead
        // of being thrown into the test.
        const auto joining
            = startTask(InternetMatchmaker::join(token, QString::fromUtf8(c.guestPassword)));
        ASSERT_TRUE(waitUntil([&] { return joining->done; }));
        EXPECT_EQ(stateErrorText(joining->error), QString::fromUtf8(c.message));
        EXPECT_EQ(stored(token), before);
    }
    // One check after the loop covers the four cases, because an entry stays in the list even when
    // its connection is gone. An empty list means the factory was not called.
    EXPECT_TRUE(connections.empty());
}

TEST_F(InternetMatchmakerHandshake, WrongKeyFailsWithTheCipherErrorAndWritesNothing)
{
    const InternetJoinToken token
        = writeRecord(QDateTime::currentMSecsSinceEpoch() + 3600000, QString());
    const QJsonValue before = stored(token);
    // Keeps the session id, so the record is found, and swaps the key, so the failure comes from
    // decrypting the offer.
    const InternetJoinToken wrongKey(token.sessionId(), QByteArray(32, 'k'));
    EXPECT_THROW(
        awaitTask(InternetMatchmaker::join(wrongKey, QString())), CipherAuthenticationError);
    EXPECT_EQ(stored(token), before);
    EXPECT_TRUE(connections.empty());
}

TEST_F(InternetMatchmakerHandshake, HostClosingWhileTheChannelIsDownClosesTheGuest)
{
    startHost();
    guest = awaitTask(InternetMatchmaker::join(host->token(), QString()), handshakeLimit);
    ASSERT_TRUE(waitUntil([&] { return guest->files().size() == 3; }, handshakeLimit));

    // The guest stops hearing its channel, so only the record can tell it the share ended.
    ASSERT_EQ(announced.size(), 1u);
    // Cuts the links from the channel to the guest session and leaves the channel itself open, so
    // the connection does not drop and give the end away.
    QObject::disconnect(announced.front(), nullptr, guest.get(), nullptr);
    std::vector<QList<InternetSharedFile>> manifests;
    // Records the lists announced by signal, because a listener must be told that the files are
    // gone, not just find files() empty when it asks.
    QObject::connect(guest.get(), &InternetPeerSession::manifestChanged,
        [&](const QList<InternetSharedFile> &files) { manifests.push_back(files); });

    awaitTask(host->close());
    ASSERT_TRUE(waitUntil([&] { return guest->state() == InternetConnectionState::Closed; }));
    EXPECT_TRUE(guest->files().isEmpty());
    ASSERT_FALSE(manifests.empty());
    EXPECT_TRUE(manifests.back().isEmpty());
}

TEST_F(InternetMatchmakerHandshake, JoinKeepsAStateTheConnectionReportedFirst)
{
    const InternetJoinToken token
        = writeRecord(QDateTime::currentMSecsSinceEpoch() + 3600000, QString());
    // Replaces the fixture's factory for this test; teardown clears whichever one is set.
    InternetMatchmaker::setPeerConnectionFactory(
        [] { return std::make_unique<EagerConnection>(); });
    guest = awaitTask(InternetMatchmaker::join(token, QString()));
    // Joining normally ends in Connecting, as the first test shows. Here Connected was reported
    // while the join was still running, and finishing the join must not set the state back.
    EXPECT_EQ(guest->state(), InternetConnectionState::Connected);
}

TEST_F(InternetMatchmakerHandshake, FailedStartsLeaveNoRecordAndNoConnection)
{
    struct Case
    {
        const char *name;
        bool joining;
        const char *method;
        const char *path;
    };
    // The first pattern matches the record itself, such as /sessions/abc.json, but not
    // /sessions/abc/offer.json, because [^/]+ stops at a slash. In the second case the record
    // already exists when the candidate is refused, so the host has to remove it again.
    const Case cases[] = {
        {"host: record refused", false, "PUT", "^/sessions/[^/]+\\.json$"},
        {"host: early candidate refused", false, "POST", "/candidates/host\\.json$"},
        {"join: guest id refused", true, "PUT", "/guestUid\\.json$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        connections.clear();
        // The previous round left its refusal in place. It must be lifted before startHost, or the
        // hosting that the join case depends on would fail itself.
        network.refusedMethod.clear();
        std::optional<InternetJoinToken> hosted;
        if (c.joining) {
            startHost();
            hosted = host->token();
        }
        // Taken after the optional host has started, so in the join case the expected content is
        // the untouched record of that host.
        const QJsonValue before = storedSessions();
        network.refusedMethod = c.method;
        network.refusedPath.setPattern(QString::fromUtf8(c.path));
        const auto starting = c.joining
            ? startTask(InternetMatchmaker::join(*hosted, QString()))
            : startTask(InternetMatchmaker::host(
                lifetime, ShareSelection::fromOriginalFolder(shareDir->path()), std::nullopt));
        ASSERT_TRUE(waitUntil([&] { return starting->done; }, handshakeLimit));
        EXPECT_TRUE(starting->error);
        EXPECT_FALSE(starting->value);
        EXPECT_EQ(storedSessions(), before);
        // A join round makes two connections, the host's and then the guest's, and a host round
        // makes one. Either way the last entry belongs to the call that failed, and it must
        // already be destroyed.
        ASSERT_EQ(connections.size(), c.joining ? 2u : 1u);
        EXPECT_TRUE(connections.back().isNull()) << "the failed call's pipeline is still alive";
    }
}

} // namespace
