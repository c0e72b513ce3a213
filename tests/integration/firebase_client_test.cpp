/*
 * Runs the Firebase client against a backend inside the test process and checks sign-in, token
 * renewal, redirects, REST operations and listeners. A test calls start() first, then usually
 * signIn(), acts through the client and looks at the result with stored(), which asks the backend
 * directly. Backend options and extra routes bring about the awkward cases, such as early expiry,
 * dropped streams and redirects. Listener tests collect values, added children and failures in a
 * Recorder and wait for them to arrive; a further short wait shows that nothing more follows. The
 * last test resolves service URLs and needs no backend.
 */
#include "firebase_test_support.h"
#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace firebasetest;
using namespace std::chrono_literals;

namespace {

QJsonValue json(const char *text)
{
    // The text must be valid JSON, since the parse result is used unchecked.
    return *firebasejson::fromJson(text);
}

class FirebaseClient : public testing::Test
{
protected:
    // Has to come before signIn() and stored(), which use the objects made here. Another call in
    // the same test replaces the backend and then the client, so users and data start afresh.
    void start(DevBackendOptions options = {}, std::vector<DevBackendRoute> routes = {})
    {
        // These cases exercise the protocol at paths of their own, outside any session record.
        options.enforceAccessRules = false;
        backend = std::make_unique<DevBackend>(options);
        for (DevBackendRoute &route : routes)
            backend->addRoute(std::move(route));
        backend->start();
        client = std::make_unique<Client>(*backend);
    }
    void signIn() { await(client->auth.signInAnonymously()); }
    // Reads past the client, so a test sees what the server holds and not what the client believes
    // it wrote.
    QJsonValue stored(const QString &path) const { return backend->read(databaseNamespace, path); }

    // Declared before client, so it is destroyed after it and the client never outlives its
    // backend.
    std::unique_ptr<DevBackend> backend;
    std::unique_ptr<Client> client;
};

TEST_F(FirebaseClient, AnonymousSignInGivesDistinctUsersAndAuthorisesWrites)
{
    start();
    EXPECT_FALSE(client->auth.currentUser());
    const FirebaseUser first = await(client->auth.signInAnonymously());
    EXPECT_FALSE(first.uid.isEmpty());
    EXPECT_EQ(client->auth.currentUser(), first);

    // A second client signs in by itself and gets a user of its own.
    Client other(*backend);
    EXPECT_NE(await(other.auth.signInAnonymously()).uid, first.uid);

    // Writes without a token are refused, so this one succeeding shows that the client sent its
    // token along.
    await(client->database.ref("notes/a").set(QJsonValue(first.uid)));
    EXPECT_EQ(stored("/notes/a"), QJsonValue(first.uid));
}

TEST_F(FirebaseClient, RefusedSignUpCarriesTheServiceText)
{
    DevBackendOptions options;
    options.refuseAnonymousSignUp = true;
    start(options);
    try {
        signIn();
        FAIL() << "sign-up was not refused";
    } catch (const FirebaseError &error) {
        EXPECT_EQ(error.message(), "ADMIN_ONLY_OPERATION");
        EXPECT_EQ(error.httpStatus(), 400);
    }
    // A failed sign-up leaves no user behind.
    EXPECT_FALSE(client->auth.currentUser());
}

TEST_F(FirebaseClient, WithoutSignInTheDatabaseRefusesReadsWritesAndListens)
{
    start();
    try {
        await(client->database.ref("sessions/x").get());
        FAIL() << "read was not refused";
    } catch (const FirebaseError &error) {
        EXPECT_EQ(error.message(), "Permission denied");
        EXPECT_EQ(error.httpStatus(), 401);
    }
    EXPECT_THROW(await(client->database.ref("sessions/x").set(QJsonValue(1))), FirebaseError);

    // listen() doesn't throw for the refusal: it arrives later as a failure, and the listener is
    // cancelled with it.
    Recorder recorder(client->database.ref("sessions/x").listen());
    ASSERT_TRUE(waitFor([&] { return !recorder.failures.isEmpty(); }));
    EXPECT_EQ(recorder.failures, QStringList {"Permission denied"});
    EXPECT_TRUE(recorder.values.empty());
    EXPECT_TRUE(recorder.listener->isCanceled());
}

TEST_F(FirebaseClient, TokenIsRefreshedBeforeItsAnnouncedExpiry)
{
    DevBackendOptions options;
    options.tokenLifetime = 2s;
    start(options);
    signIn();
    const auto first = await(client->auth.idToken());
    ASSERT_TRUE(first);
    // Well before the refresh is due the same token is handed out again.
    EXPECT_EQ(await(client->auth.idToken()), first);

    // Half the lifetime is the refresh margin of such a short token.
    QTest::qWait(1200);
    // The 2 s token is due for renewal after 1 s. At 1200 ms it still has some 800 ms to live, so
    // the new token comes from the time margin and not from a refusal.
    const auto second = await(client->auth.idToken());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // The backend accepts the renewed token for a write.
    await(client->database.ref("a").set(QJsonValue(true)));
    EXPECT_EQ(stored("/a"), QJsonValue(true));
}

TEST_F(FirebaseClient, CallersDueARefreshTogetherShareOne)
{
    DevBackendOptions options;
    options.tokenLifetime = 2s;
    // Atomic, so that the route may count on another thread than the one that reads the total.
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    start(options, {[refreshes](const HttpRequest &request) -> std::optional<HttpResponse> {
        if (request.path().find("/v1/token") != std::string_view::npos)
            ++*refreshes;
        // An empty result passes the request on to the normal handling, so this route only
        // watches.
        return std::nullopt;
    }});
    signIn();
    const auto first = await(client->auth.idToken());
    QTest::qWait(1200);

    constexpr int writers = 5;
    int written = 0;
    QStringList failures;
    // The index is a parameter and so copied into each coroutine, but the captures are reached
    // through the lambda object, which therefore has to live until every write is done.
    auto write = [&](int index) -> QCoro::Task<> {
        try {
            co_await client->database.ref(QStringLiteral("w/%1").arg(index)).set(index);
            ++written;
        } catch (const std::exception &error) {
            failures.append(QString::fromUtf8(error.what()));
        }
    };
    // Each call runs up to its first suspension, so all five writes are under way before the event
    // loop handles a reply. All of them find the token due for refresh.
    for (int index = 0; index < writers; ++index)
        write(index);
    // Failures count too, so a refused write ends the wait and is reported by its text below.
    ASSERT_TRUE(waitFor([&] { return written + failures.size() == writers; }));
    EXPECT_TRUE(failures.isEmpty()) << failures.join(", ").toStdString();
    EXPECT_EQ(refreshes->load(), 1);
    for (int index = 0; index < writers; ++index)
        EXPECT_EQ(stored(QStringLiteral("/w/%1").arg(index)), QJsonValue(index));
    // The single refresh did replace the token, so the writers didn't just go on with the old one.
    EXPECT_NE(await(client->auth.idToken()), first);
}

TEST_F(FirebaseClient, RedirectCarriesTheTokenOnlyToTheSameSchemeAndHost)
{
    struct Case
    {
        const char *name;
        // Where the redirect sends the write; %1 is the first port, %2 the second.
        const char *location;
        // Whether /moved.json should be called with an auth parameter. In the third case the
        // Location brings one itself, and the client has to drop that as well.
        bool tokenExpected;
    };
    const Case cases[] = {
        {"same host, other port", "http://127.0.0.1:%2/moved.json", true},
        {"other host name", "http://localhost:%1/moved.json", false},
        {"other host naming the token", "http://localhost:%1/moved.json?auth=from-location", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen
        {
            std::mutex mutex;
            std::vector<bool> withToken;
        };
        // Shared with the route, which fills it as requests arrive; the mutex guards it against
        // the test reading at the same time.
        auto seen = std::make_shared<Seen>();
        // The route needs the ports, which are asked for only when a request arrives. The pointer
        // is therefore captured by reference and set after start() has made the backend, before
        // the first request to /from.json.
        DevBackend *server = nullptr;
        const QString location = QString::fromLatin1(c.location);
        start({},
            {[&server, seen, location](const HttpRequest &request) -> std::optional<HttpResponse> {
                // Notes whether a token came along and then lets the database handle the request,
                // so the write is really stored or refused.
                if (request.path() == "/moved.json") {
                    std::lock_guard lock(seen->mutex);
                    seen->withToken.push_back(
                        request.query().find("auth=") != std::string_view::npos);
                }
                if (request.path() != "/from.json")
                    return std::nullopt;
                HttpResponse moved;
                // 307 keeps method and body, so the redirected request is still the same write.
                moved.status = 307;
                moved.setHeader("Location",
                    QString(location)
                        .replace(QStringLiteral("%1"), QString::number(server->port()))
                        .replace(QStringLiteral("%2"), QString::number(server->secondPort()))
                        .toStdString());
                return moved;
            }});
        server = backend.get();
        signIn();

        bool refused = false;
        try {
            await(client->database.ref("from").set(QJsonValue("here")));
        } catch (const FirebaseError &) {
            refused = true;
        }
        std::lock_guard lock(seen->mutex);
        ASSERT_FALSE(seen->withToken.empty()) << "the redirect was not followed";
        // The client may try more than once after a refusal, so the number of requests is open,
        // but each of them must match the expectation.
        EXPECT_EQ(seen->withToken, std::vector<bool>(seen->withToken.size(), c.tokenExpected));
        // Without its token the moved write is refused, as the database refuses any stranger.
        EXPECT_EQ(refused, !c.tokenExpected);
        // A refused write leaves nothing at the target, which reads as null.
        EXPECT_EQ(stored("/moved"), c.tokenExpected ? QJsonValue("here") : QJsonValue());
    }
}

// A listen sent on to another domain loses its token there; once a renewed token is refused
// too, the owner hears of it instead of a listener that went quiet.
TEST_F(FirebaseClient, ListenerRedirectedOutsideTheDatabasesDomainFailsOnceAndForGood)
{
    DevBackend *server = nullptr;
    start({}, {[&server](const HttpRequest &request) -> std::optional<HttpResponse> {
        if (request.path() != "/watched.json")
            return std::nullopt;
        HttpResponse moved;
        moved.status = 307;
        moved.setHeader(
            "Location", "http://localhost:" + std::to_string(server->port()) + "/moved.json");
        return moved;
    }});
    server = backend.get();
    signIn();
    // Puts a value at the target, so a listener that did get through would have something to
    // report and the check for no values means more.
    await(client->database.ref("moved").set(QJsonValue("there")));

    Recorder recorder(client->database.ref("watched").listen());
    ASSERT_TRUE(waitFor([&] { return !recorder.failures.isEmpty(); }));
    // Leaves time for a second failure, which the comparison with a one-entry list would then
    // show.
    QTest::qWait(300);
    EXPECT_EQ(recorder.failures, QStringList {"Permission denied"});
    EXPECT_TRUE(recorder.values.empty());
    EXPECT_TRUE(recorder.listener->isCanceled());
}

TEST_F(FirebaseClient, RequestRefusedForAnExpiredTokenIsRepeatedWithARenewedOne)
{
    DevBackendOptions options;
    // Only the server's side of the lifetime is cut. The client isn't told, so after 400 ms it
    // still takes its token for good and learns otherwise from the refusal.
    options.earlyExpiry = 300ms;
    start(options);
    signIn();
    const auto before = await(client->auth.idToken());
    QTest::qWait(400);

    await(client->database.ref("a").set(QJsonValue(1)));
    EXPECT_EQ(stored("/a"), QJsonValue(1));
    // A changed token shows that the write went through by renewal and wasn't simply accepted with
    // the old one.
    EXPECT_NE(await(client->auth.idToken()), before);
}

TEST_F(FirebaseClient, RestOperationsFollowTheDatabaseRules)
{
    start();
    signIn();
    const DatabaseReference root = client->database.ref("r");
    // The backend runs on the same clock, so the server timestamp must lie between this reading
    // and the one taken after the write.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    await(root.set(JsonMembers {{"keep", 1}, {"gone", QJsonObject {{"x", 1}}},
        {"when", serverTimestamp()}, {"empty", QJsonObject {}}}));
    const QJsonObject created = stored("/r").toObject();
    // "empty" is missing because the database doesn't store empty objects. keys() returns the
    // names sorted, not in the order written.
    EXPECT_EQ(created.keys(), (QStringList {"gone", "keep", "when"}));
    EXPECT_GE(created.value("when").toDouble(), double(before));
    EXPECT_LE(created.value("when").toDouble(), double(QDateTime::currentMSecsSinceEpoch()));

    // A multi-path update: deep keys, null deletes, untouched keys stay.
    await(root.update(JsonMembers {{"gone/x", QJsonValue::Null}, {"deep/a/b", "v"}, {"keep", 2}}));
    // x was the only child of gone, so deleting it removes gone too.
    EXPECT_EQ(stored("/r/gone"), QJsonValue::Null);
    EXPECT_EQ(stored("/r/deep"), json(R"({"a":{"b":"v"}})"));
    EXPECT_EQ(stored("/r/keep"), QJsonValue(2));
    EXPECT_TRUE(stored("/r/when").isDouble());

    EXPECT_EQ(await(root.child("deep/a").get()), json(R"({"b":"v"})"));
    // A path that doesn't exist reads as null and isn't an error.
    EXPECT_EQ(await(client->database.ref("missing/path").get()), QJsonValue::Null);

    const DatabaseReference first = await(root.child("list").push(QJsonValue("one")));
    const DatabaseReference second = await(root.child("list").push(QJsonValue("two")));
    EXPECT_EQ(first.key().size(), 20);
    // Keys made later sort later, so sorting a list by key gives the order of the pushes.
    EXPECT_LT(first.key(), second.key());
    EXPECT_EQ(first.path(), "/r/list/" + first.key());
    EXPECT_EQ(stored("/r/list"), (QJsonObject {{first.key(), "one"}, {second.key(), "two"}}));

    // Removing the last child also removes the parents it leaves empty.
    await(root.child("deep/a/b").remove());
    EXPECT_EQ(stored("/r/deep"), QJsonValue::Null);
    await(root.remove());
    // r was the only entry, so the root is empty again.
    EXPECT_EQ(stored("/"), QJsonValue::Null);
}

TEST_F(FirebaseClient, RefusedWriteCarriesTheDatabaseText)
{
    start();
    signIn();
    try {
        // A dot isn't allowed in a database key. The refusal has to reach the caller with the
        // server's text, which names the key.
        await(client->database.ref("a").set(QJsonObject {{"bad.key", 1}}));
        FAIL() << "write was not refused";
    } catch (const FirebaseError &error) {
        EXPECT_EQ(error.httpStatus(), 400);
        EXPECT_TRUE(error.message().contains("bad.key")) << error.what();
    }
}

TEST_F(FirebaseClient, ValueAndChildListenersFollowTheRecord)
{
    start();
    signIn();
    const DatabaseReference record = client->database.ref("sessions/s1");
    Recorder whole(record.listen());
    Recorder candidates(record.child("candidates/guest").listen());
    // Both listeners must have their first value before anything is written; otherwise they might
    // start with a later state and the null below would not be certain.
    ASSERT_TRUE(waitFor([&] { return whole.values.size() == 1 && candidates.values.size() == 1; }));
    EXPECT_EQ(whole.values.front(), QJsonValue::Null);

    await(record.set(JsonMembers {{"status", "waiting"}}));
    QStringList pushed;
    // Each push is awaited before the next, so the children have a known order to compare with.
    for (const char *candidate : {"c1", "c2", "c3"})
        pushed.append(await(record.child("candidates/guest").push(QJsonValue(candidate))).key());
    ASSERT_TRUE(waitFor([&] { return candidates.added.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(candidates.added[i].first, pushed[i]);
        EXPECT_EQ(candidates.added[i].second, QJsonValue(QString("c%1").arg(i + 1)));
    }

    // Removes the candidates and changes the status in one write. The pushes before it may have
    // caused any number of values, so the wait looks at the latest one only.
    await(record.update(JsonMembers {{"candidates", QJsonValue::Null}, {"status", "connected"}}));
    ASSERT_TRUE(waitFor([&] {
        return !whole.values.empty() && whole.values.back() == json(R"({"status":"connected"})");
    }));

    // The watched record deleted by its owner: the value is seen as no longer existing.
    await(record.remove());
    ASSERT_TRUE(waitFor([&] { return whole.values.back().isNull(); }));
    EXPECT_TRUE(whole.failures.isEmpty());
    // Removing the candidates, and then the record, reports no further added children.
    EXPECT_EQ(candidates.added.size(), 3u);
}

TEST_F(FirebaseClient, CancelledListenerReportsNothingMore)
{
    start();
    signIn();
    Recorder recorder(client->database.ref("x").listen());
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 1; }));
    recorder.listener->cancel();
    // The write is complete before the wait begins, so a listener still active would have had 300
    // ms to report it. The one value counted is the one from before cancel().
    await(client->database.ref("x").set(QJsonValue(5)));
    QTest::qWait(300);
    EXPECT_EQ(recorder.values.size(), 1u);
}

// The parameter says whether the redirect's Location keeps the query of the original request.
class FirebaseRedirect : public FirebaseClient, public testing::WithParamInterface<bool>
{
};

TEST_P(FirebaseRedirect, StreamFollowsA307ToTheSecondPortWithItsQuery)
{
    DevBackendOptions options;
    options.redirectStreams = true;
    // With false the Location comes without the query, and the client has to supply it again for
    // the stream to be accepted.
    options.redirectKeepsQuery = GetParam();
    start(options);
    signIn();
    // Written before listening, so the first value reported is already "there" and can't be
    // confused with an empty start.
    await(client->database.ref("x").set(QJsonValue("there")));

    Recorder recorder(client->database.ref("x").listen());
    ASSERT_TRUE(waitFor([&] { return !recorder.values.empty() || !recorder.failures.isEmpty(); }));
    EXPECT_TRUE(recorder.failures.isEmpty()) << recorder.failures.join(", ").toStdString();
    EXPECT_EQ(recorder.values.front(), QJsonValue("there"));
    // The argument picks the port: true counts streams on the second one, false on the first. The
    // stream has to be opened once, and only at the target.
    EXPECT_EQ(backend->streamsOpened(true), 1);
    EXPECT_EQ(backend->streamsOpened(false), 0);

    // Events after the first one have to come through the redirected stream as well.
    await(client->database.ref("x").set(QJsonValue("changed")));
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 2; }));
    EXPECT_EQ(recorder.values.back(), QJsonValue("changed"));
}

// The parameter shows in the test names as "kept" or "dropped".
INSTANTIATE_TEST_SUITE_P(LocationQuery, FirebaseRedirect, testing::Values(true, false),
    [](const auto &info) { return info.param ? "kept" : "dropped"; });

TEST_F(FirebaseClient, DroppedStreamReconnectsWithoutRepeatingChildren)
{
    start();
    signIn();
    const DatabaseReference list = client->database.ref("sessions/s/candidates/host");
    Recorder recorder(list.listen());
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 1; }));
    await(list.push(QJsonValue(1)));
    await(list.push(QJsonValue(2)));
    ASSERT_TRUE(waitFor([&] { return recorder.added.size() == 2; }));

    // The third push may happen while no stream is open. The new stream starts with the whole
    // list, all three children, and the listener has to report only the one it hasn't seen.
    backend->dropStreams();
    await(list.push(QJsonValue(3)));
    ASSERT_TRUE(
        waitFor([&] { return recorder.added.size() >= 3 && backend->streamsOpened(false) >= 2; }));
    // Leaves time for repeated children to show up; the count must still be 3 afterwards.
    QTest::qWait(300);
    ASSERT_EQ(recorder.added.size(), 3u);
    EXPECT_EQ(recorder.added[2].second, QJsonValue(3));
    EXPECT_TRUE(recorder.failures.isEmpty());
}

TEST_F(FirebaseClient, StreamCutAfterEveryEventStillDeliversEachChildOnce)
{
    DevBackendOptions options;
    // Each stream ends after a single event. A new stream starts with the whole value, so the
    // children are found by comparing it with what is already known, and one value may bring
    // several at once.
    options.dropStreamsAfterEvents = 1;
    start(options);
    signIn();
    const DatabaseReference list = client->database.ref("l");
    Recorder recorder(list.listen());
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 1; }));
    QStringList keys;
    for (int i = 0; i < 4; ++i)
        keys.append(await(list.push(QJsonValue(i))).key());
    ASSERT_TRUE(waitFor([&] { return recorder.added.size() >= 4; }));
    QTest::qWait(300);
    // More than 4 would mean that a reconnect reported a known child again, and the keys below
    // must come in the order of the pushes.
    ASSERT_EQ(recorder.added.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(recorder.added[i].first, keys[i]);
}

TEST_F(FirebaseClient, RevokedStreamRenewsTheTokenAndListensOn)
{
    DevBackendOptions options;
    options.earlyExpiry = 800ms;
    start(options);
    signIn();
    Recorder recorder(client->database.ref("x").listen());
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 1; }));
    // Taken right after the first value, while the token is still valid, to compare with the one
    // in use after the reconnect.
    const auto firstToken = await(client->auth.idToken());

    // The server revokes the stream once the token expires; the listener renews it.
    ASSERT_TRUE(waitFor([&] { return backend->streamsOpened(false) >= 2; }));
    EXPECT_NE(await(client->auth.idToken()), firstToken);
    await(client->database.ref("x").set(QJsonValue("after")));
    // The reconnected stream starts with null again, which isn't reported as a new value, so the
    // second value is the write.
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 2; }));
    EXPECT_EQ(recorder.values.back(), QJsonValue("after"));
    EXPECT_TRUE(recorder.failures.isEmpty());
}

TEST(FirebaseEndpoints, EmulatorAndProductionUrlForms)
{
    const FirebaseOptions options = projectOptions();
    // The empty environment keeps emulator variables set on the machine from changing the result.
    const FirebaseEndpoints production = FirebaseEndpoints::resolve(options, QProcessEnvironment());
    EXPECT_EQ(production.signUpUrl.toString(),
        "https://identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-api-key");
    EXPECT_EQ(production.tokenUrl.toString(),
        "https://securetoken.googleapis.com/v1/token?key=test-api-key");
    EXPECT_EQ(production.databaseRoot.toString(),
        "https://demo-tavilo-share-default-rtdb.firebaseio.com");
    // In production the host name already says which database is meant, so no separate namespace
    // is needed.
    EXPECT_TRUE(production.databaseNamespace.isEmpty());

    const FirebaseEndpoints emulated
        = FirebaseEndpoints::resolve(options, emulatorEnvironment("127.0.0.1:9000"));
    EXPECT_EQ(emulated.signUpUrl.toString(),
        "http://127.0.0.1:9000/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-api-key");
    EXPECT_EQ(emulated.databaseRoot.toString(), "http://127.0.0.1:9000");
    // All databases share the emulator's one address, so the first label of the database URL's
    // host becomes the namespace.
    EXPECT_EQ(emulated.databaseNamespace, "demo-tavilo-share-default-rtdb");

    FirebaseOptions regional = options;
    regional.databaseURL = "https://shares.europe-west1.firebasedatabase.app";
    // The rule holds for regional hosts: "shares" comes from
    // shares.europe-west1.firebasedatabase.app, whatever follows the first dot.
    EXPECT_EQ(FirebaseEndpoints::resolve(regional, emulatorEnvironment("h:1")).databaseNamespace,
        "shares");

    // The variable takes host and port only; a value with a scheme is refused with an exception.
    EXPECT_THROW(
        FirebaseEndpoints::resolve(options, emulatorEnvironment("http://h:1")), std::runtime_error);
}

} // namespace
