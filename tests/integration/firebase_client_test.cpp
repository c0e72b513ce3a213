#include "firebase_test_support.h"
#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace firebasetest;
using namespace std::chrono_literals;

namespace {

QJsonValue json(const char *text)
{
    return *firebasejson::fromJson(text);
}

class FirebaseClient : public testing::Test
{
protected:
    void start(DevBackendOptions options = {})
    {
        // These cases exercise the protocol at paths of their own, outside any session record.
        options.enforceAccessRules = false;
        backend = std::make_unique<DevBackend>(options);
        backend->start();
        client = std::make_unique<Client>(*backend);
    }
    void signIn() { await(client->auth.signInAnonymously()); }
    QJsonValue stored(const QString &path) const { return backend->read(databaseNamespace, path); }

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

    Client other(*backend);
    EXPECT_NE(await(other.auth.signInAnonymously()).uid, first.uid);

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
    EXPECT_EQ(await(client->auth.idToken()), first);

    // Half the lifetime is the refresh margin of such a short token.
    QTest::qWait(1200);
    const auto second = await(client->auth.idToken());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    await(client->database.ref("a").set(QJsonValue(true)));
    EXPECT_EQ(stored("/a"), QJsonValue(true));
}

TEST_F(FirebaseClient, RequestRefusedForAnExpiredTokenIsRepeatedWithARenewedOne)
{
    DevBackendOptions options;
    options.earlyExpiry = 300ms;
    start(options);
    signIn();
    const auto before = await(client->auth.idToken());
    QTest::qWait(400);

    await(client->database.ref("a").set(QJsonValue(1)));
    EXPECT_EQ(stored("/a"), QJsonValue(1));
    EXPECT_NE(await(client->auth.idToken()), before);
}

TEST_F(FirebaseClient, RestOperationsFollowTheDatabaseRules)
{
    start();
    signIn();
    const DatabaseReference root = client->database.ref("r");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    await(root.set(JsonMembers {{"keep", 1}, {"gone", QJsonObject {{"x", 1}}},
        {"when", serverTimestamp()}, {"empty", QJsonObject {}}}));
    const QJsonObject created = stored("/r").toObject();
    EXPECT_EQ(created.keys(), (QStringList {"gone", "keep", "when"}));
    EXPECT_GE(created.value("when").toDouble(), double(before));
    EXPECT_LE(created.value("when").toDouble(), double(QDateTime::currentMSecsSinceEpoch()));

    // A multi-path update: deep keys, null deletes, untouched keys stay.
    await(root.update(JsonMembers {{"gone/x", QJsonValue::Null}, {"deep/a/b", "v"}, {"keep", 2}}));
    EXPECT_EQ(stored("/r/gone"), QJsonValue::Null);
    EXPECT_EQ(stored("/r/deep"), json(R"({"a":{"b":"v"}})"));
    EXPECT_EQ(stored("/r/keep"), QJsonValue(2));
    EXPECT_TRUE(stored("/r/when").isDouble());

    EXPECT_EQ(await(root.child("deep/a").get()), json(R"({"b":"v"})"));
    EXPECT_EQ(await(client->database.ref("missing/path").get()), QJsonValue::Null);

    const DatabaseReference first = await(root.child("list").push(QJsonValue("one")));
    const DatabaseReference second = await(root.child("list").push(QJsonValue("two")));
    EXPECT_EQ(first.key().size(), 20);
    EXPECT_LT(first.key(), second.key());
    EXPECT_EQ(first.path(), "/r/list/" + first.key());
    EXPECT_EQ(stored("/r/list"), (QJsonObject {{first.key(), "one"}, {second.key(), "two"}}));

    // Removing the last child also removes the parents it leaves empty.
    await(root.child("deep/a/b").remove());
    EXPECT_EQ(stored("/r/deep"), QJsonValue::Null);
    await(root.remove());
    EXPECT_EQ(stored("/"), QJsonValue::Null);
}

TEST_F(FirebaseClient, RefusedWriteCarriesTheDatabaseText)
{
    start();
    signIn();
    try {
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
    ASSERT_TRUE(waitFor([&] { return whole.values.size() == 1 && candidates.values.size() == 1; }));
    EXPECT_EQ(whole.values.front(), QJsonValue::Null);

    await(record.set(JsonMembers {{"status", "waiting"}}));
    QStringList pushed;
    for (const char *candidate : {"c1", "c2", "c3"})
        pushed.append(await(record.child("candidates/guest").push(QJsonValue(candidate))).key());
    ASSERT_TRUE(waitFor([&] { return candidates.added.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(candidates.added[i].first, pushed[i]);
        EXPECT_EQ(candidates.added[i].second, QJsonValue(QString("c%1").arg(i + 1)));
    }

    await(record.update(JsonMembers {{"candidates", QJsonValue::Null}, {"status", "connected"}}));
    ASSERT_TRUE(waitFor([&] {
        return !whole.values.empty() && whole.values.back() == json(R"({"status":"connected"})");
    }));

    // The watched record deleted by its owner: the value is seen as no longer existing.
    await(record.remove());
    ASSERT_TRUE(waitFor([&] { return whole.values.back().isNull(); }));
    EXPECT_TRUE(whole.failures.isEmpty());
    EXPECT_EQ(candidates.added.size(), 3u);
}

TEST_F(FirebaseClient, CancelledListenerReportsNothingMore)
{
    start();
    signIn();
    Recorder recorder(client->database.ref("x").listen());
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 1; }));
    recorder.listener->cancel();
    await(client->database.ref("x").set(QJsonValue(5)));
    QTest::qWait(300);
    EXPECT_EQ(recorder.values.size(), 1u);
}

class FirebaseRedirect : public FirebaseClient, public testing::WithParamInterface<bool>
{
};

TEST_P(FirebaseRedirect, StreamFollowsA307ToTheSecondPortWithItsQuery)
{
    DevBackendOptions options;
    options.redirectStreams = true;
    options.redirectKeepsQuery = GetParam();
    start(options);
    signIn();
    await(client->database.ref("x").set(QJsonValue("there")));

    Recorder recorder(client->database.ref("x").listen());
    ASSERT_TRUE(waitFor([&] { return !recorder.values.empty() || !recorder.failures.isEmpty(); }));
    EXPECT_TRUE(recorder.failures.isEmpty()) << recorder.failures.join(", ").toStdString();
    EXPECT_EQ(recorder.values.front(), QJsonValue("there"));
    EXPECT_EQ(backend->streamsOpened(true), 1);
    EXPECT_EQ(backend->streamsOpened(false), 0);

    await(client->database.ref("x").set(QJsonValue("changed")));
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 2; }));
    EXPECT_EQ(recorder.values.back(), QJsonValue("changed"));
}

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

    backend->dropStreams();
    await(list.push(QJsonValue(3)));
    ASSERT_TRUE(
        waitFor([&] { return recorder.added.size() >= 3 && backend->streamsOpened(false) >= 2; }));
    QTest::qWait(300);
    ASSERT_EQ(recorder.added.size(), 3u);
    EXPECT_EQ(recorder.added[2].second, QJsonValue(3));
    EXPECT_TRUE(recorder.failures.isEmpty());
}

TEST_F(FirebaseClient, StreamCutAfterEveryEventStillDeliversEachChildOnce)
{
    DevBackendOptions options;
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
    const auto firstToken = await(client->auth.idToken());

    // The server revokes the stream once the token expires; the listener renews it.
    ASSERT_TRUE(waitFor([&] { return backend->streamsOpened(false) >= 2; }));
    EXPECT_NE(await(client->auth.idToken()), firstToken);
    await(client->database.ref("x").set(QJsonValue("after")));
    ASSERT_TRUE(waitFor([&] { return recorder.values.size() == 2; }));
    EXPECT_EQ(recorder.values.back(), QJsonValue("after"));
    EXPECT_TRUE(recorder.failures.isEmpty());
}

TEST(FirebaseEndpoints, EmulatorAndProductionUrlForms)
{
    const FirebaseOptions options = projectOptions();
    const FirebaseEndpoints production = FirebaseEndpoints::resolve(options, QProcessEnvironment());
    EXPECT_EQ(production.signUpUrl.toString(),
        "https://identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-api-key");
    EXPECT_EQ(production.tokenUrl.toString(),
        "https://securetoken.googleapis.com/v1/token?key=test-api-key");
    EXPECT_EQ(production.databaseRoot.toString(),
        "https://demo-tavilo-share-default-rtdb.firebaseio.com");
    EXPECT_TRUE(production.databaseNamespace.isEmpty());

    const FirebaseEndpoints emulated
        = FirebaseEndpoints::resolve(options, emulatorEnvironment("127.0.0.1:9000"));
    EXPECT_EQ(emulated.signUpUrl.toString(),
        "http://127.0.0.1:9000/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test-api-key");
    EXPECT_EQ(emulated.databaseRoot.toString(), "http://127.0.0.1:9000");
    EXPECT_EQ(emulated.databaseNamespace, "demo-tavilo-share-default-rtdb");

    FirebaseOptions regional = options;
    regional.databaseURL = "https://shares.europe-west1.firebasedatabase.app";
    EXPECT_EQ(FirebaseEndpoints::resolve(regional, emulatorEnvironment("h:1")).databaseNamespace,
        "shares");

    EXPECT_THROW(
        FirebaseEndpoints::resolve(options, emulatorEnvironment("http://h:1")), std::runtime_error);
}

} // namespace
