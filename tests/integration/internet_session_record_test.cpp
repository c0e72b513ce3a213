/*
 * Takes one session record through its whole life in a database backend started afresh for each
 * test. The host works through the default Firebase app and the guest through a separate client,
 * so the two have separate sign-ins and connections. The calls under test write and read the
 * record, while stored() asks the backend directly, so a write is not judged by the same code that
 * made it. The order of steps in the long test matters, because each step checks the state that
 * the one before it left behind.
 */
#include "domain/errors.h"
#include "firebase_test_support.h"
#include "platform/firebase/firebase_json_tree.h"
#include "platform/firebase/firebase_options.h"
#include "services/internet/internet_session_record.h"

#include <QDateTime>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace firebasetest;

namespace {

// Each field carries the tag, so envelope("h1") holds n-h1, c-h1 and m-h1, and an offer, answer or
// candidate stored in the wrong place fails its comparison.
QJsonObject envelope(const char *tag)
{
    return QJsonObject {{"nonce", QString("n-") + tag}, {"ciphertext", QString("c-") + tag},
        {"mac", QString("m-") + tag}};
}

// Host and guest as two applications would be: the host through the default app, the guest
// through a client of its own.
class InternetSessionRecordTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The backend has to be running first, since both variables take their value from its
        // emulatorHost().
        backend.start();
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", backend.emulatorHost().toUtf8());
        qputenv("FIREBASE_DATABASE_EMULATOR_HOST", backend.emulatorHost().toUtf8());
        FirebaseApp::initializeApp(projectOptions());
        FirebaseApp::setNetworkAccessManager(&network);
    }
    void TearDown() override
    {
        // The app was given a pointer to a fixture member, so it is taken back before the fixture
        // is destroyed. The variables belong to the whole process and would otherwise point later
        // tests at this backend.
        FirebaseApp::setNetworkAccessManager(nullptr);
        qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        qunsetenv("FIREBASE_DATABASE_EMULATOR_HOST");
    }
    QJsonValue stored(const QString &path) const { return backend.read(databaseNamespace, path); }

    DevBackend backend;
    QNetworkAccessManager network;
};

TEST_F(InternetSessionRecordTest, EnsureUserSignsInOnlyWhenNobodyIs)
{
    const FirebaseUser first = await(InternetSessionRecord::ensureUser());
    EXPECT_FALSE(first.uid.isEmpty());
    // The second call must return the user already signed in. After signOut() below, a new user
    // with another uid is expected.
    EXPECT_EQ(await(InternetSessionRecord::ensureUser()), first);

    FirebaseApp::auth().signOut();
    EXPECT_NE(await(InternetSessionRecord::ensureUser()).uid, first.uid);
}

TEST_F(InternetSessionRecordTest, RecordLifeFromCreationToDelete)
{
    const FirebaseUser host = await(InternetSessionRecord::ensureUser());
    const DatabaseReference record = InternetSessionRecord::sessionRecord("AbCdEfGhIjKlMnOpQrStUv");
    EXPECT_EQ(record.path(), "/sessions/AbCdEfGhIjKlMnOpQrStUv");
    const QString at = "/sessions/AbCdEfGhIjKlMnOpQrStUv";

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Fifteen minutes ahead in milliseconds, 900,000 more than before.
    const qint64 expiresAt = before + 15 * 60 * 1000;
    await(InternetSessionRecord::createRecord(record, host.uid, expiresAt, envelope("offer")));
    QJsonObject created = stored(at).toObject();
    // The creation time cannot be known in advance, so it is taken out of the object and checked
    // against two clock readings. What remains can then be compared whole, which also catches
    // unexpected extra fields.
    const double createdAt = created.take("createdAt").toDouble();
    EXPECT_GE(createdAt, double(before));
    EXPECT_LE(createdAt, double(QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(created,
        (QJsonObject {{"hostUid", host.uid}, {"expiresAt", double(expiresAt)},
            {"status", "waiting"}, {"generation", 1}, {"offer", envelope("offer")}}));
    // Stored before the guest listens, so the listener further down has to deliver children that
    // already exist.
    await(InternetSessionRecord::pushCandidate(record, CandidateSide::Host, envelope("h1")));

    // The guest joins with its own anonymous user.
    Client guest(backend);
    const FirebaseUser guestUser = await(guest.auth.signInAnonymously());
    const DatabaseReference guestRecord = guest.database.ref(at);
    const auto read = await(InternetSessionRecord::readRecord(guestRecord));
    ASSERT_TRUE(read);
    EXPECT_EQ(InternetSessionRecord::stringMap(read->value("offer")), envelope("offer"));
    EXPECT_EQ(read->value("expiresAt").toDouble(), double(expiresAt));

    Recorder watcher(guestRecord.listen());
    Recorder hostCandidates(
        InternetSessionRecord::candidates(guestRecord, CandidateSide::Host).listen());
    await(InternetSessionRecord::setGuestUid(guestRecord, guestUser.uid));
    // The returned reference is kept because its key is needed to find this candidate in the
    // stored record.
    const DatabaseReference g1 = await(
        InternetSessionRecord::pushCandidate(guestRecord, CandidateSide::Guest, envelope("g1")));
    await(InternetSessionRecord::postAnswer(guestRecord, envelope("answer")));
    ASSERT_TRUE(waitFor([&] { return hostCandidates.added.size() == 1; }));
    EXPECT_EQ(hostCandidates.added.front().second, envelope("h1"));

    QJsonObject joined = stored(at).toObject();
    EXPECT_EQ(joined.value("guestUid"), QJsonValue(guestUser.uid));
    EXPECT_EQ(joined.value("answer"), envelope("answer"));
    EXPECT_EQ(joined.value("status"), QJsonValue("connecting"));
    EXPECT_EQ(joined.value("candidates").toObject().value("guest"),
        (QJsonObject {{g1.key(), envelope("g1")}}));
    // The host candidate's key was not kept, so only its presence is counted here; its content was
    // checked through the listener.
    EXPECT_EQ(joined.value("candidates").toObject().value("host").toObject().size(), 1);

    // Once connected the last guest's handshake goes and the next guest's offer comes.
    await(InternetSessionRecord::replaceOffer(record, 2, envelope("offer2")));
    // guestUid, answer and candidates must all be gone, while createdAt keeps its first value.
    // QJsonObject returns its keys sorted, hence the alphabetical list.
    QJsonObject next = stored(at).toObject();
    EXPECT_EQ(next.keys(),
        (QStringList {"createdAt", "expiresAt", "generation", "hostUid", "offer", "status"}));
    EXPECT_EQ(next.value("status"), QJsonValue("waiting"));
    EXPECT_EQ(next.value("generation"), QJsonValue(2));
    EXPECT_EQ(next.value("offer"), envelope("offer2"));
    EXPECT_EQ(next.value("createdAt").toDouble(), createdAt);

    // A full share shows no offer.
    await(InternetSessionRecord::replaceOffer(record, 3, std::nullopt));
    const auto full = await(InternetSessionRecord::readRecord(guestRecord));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->value("status"), QJsonValue("full"));
    // With no offer in the record, stringMap has to throw rather than return an empty map.
    EXPECT_THROW(InternetSessionRecord::stringMap(full->value("offer")), StateError);

    // At close the host deletes the record; the guest's watcher sees it gone.
    await(InternetSessionRecord::deleteRecord(record));
    EXPECT_EQ(stored(at), QJsonValue::Null);
    // The deletion reaches the listener asynchronously, and the watcher also holds earlier values,
    // so the last one is awaited.
    ASSERT_TRUE(waitFor([&] { return !watcher.values.empty() && watcher.values.back().isNull(); }));
    EXPECT_FALSE(await(InternetSessionRecord::readRecord(guestRecord)));
}

TEST_F(InternetSessionRecordTest, DeleteSwallowsItsFailures)
{
    // Nobody is signed in, so the database refuses it; it may not throw.
    const DatabaseReference record = InternetSessionRecord::sessionRecord("gone");
    EXPECT_NO_THROW(await(InternetSessionRecord::deleteRecord(record)));
    // Reading in the same signed-out state does throw, so deleteRecord was quiet by its own
    // handling and not because the database let it through.
    EXPECT_THROW(await(InternetSessionRecord::readRecord(record)), std::exception);
}

} // namespace
