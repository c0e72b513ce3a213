/*
 * Reads and writes the database record through which a host and a guest set up their connection.
 * The status is "waiting" at creation and "connecting" once an answer is posted; replacing the
 * offer clears the last guest's entries and sets "waiting" or "full". Helpers build the members
 * for creation, answer and replacement, and the coroutines send them in a single set or update, so
 * entries that belong together change together.
 */
#include "services/internet/internet_session_record.h"

#include "domain/errors.h"
#include "platform/firebase/firebase_database.h"
#include "platform/firebase/firebase_options.h"

#include <QJsonObject>

namespace {

const QString sessionsPath = QStringLiteral("sessions");
constexpr int firstGeneration = 1;

// The whole record at creation, keys in the order written.
JsonMembers createdRecord(
    const QString &hostUid, qint64 expiresAtMilliseconds, const QJsonObject &offerEnvelope)
{
    // createdAt is a placeholder the server fills from its own clock, while expiresAt comes ready
    // from the caller.
    return JsonMembers {
        {QStringLiteral("hostUid"), hostUid},
        {QStringLiteral("createdAt"), serverTimestamp()},
        {QStringLiteral("expiresAt"), expiresAtMilliseconds},
        {QStringLiteral("status"), QStringLiteral("waiting")},
        {QStringLiteral("generation"), firstGeneration},
        {QStringLiteral("offer"), offerEnvelope},
    };
}

JsonMembers answerUpdate(const QJsonObject &answerEnvelope)
{
    return JsonMembers {
        {QStringLiteral("answer"), answerEnvelope},
        {QStringLiteral("status"), QStringLiteral("connecting")},
    };
}

// The last guest's handshake goes; the next guest's offer, or none while the share is full.
JsonMembers offerReplacement(int generation, const std::optional<QJsonObject> &offerEnvelope)
{
    // A null in an update deletes that entry. Generation 2 with an offer gives "waiting"; without
    // one the offer entry goes and the status is "full". Nulling "candidates" removes the host's
    // and the guest's lists alike.
    return JsonMembers {
        {QStringLiteral("offer"),
            offerEnvelope ? QJsonValue(*offerEnvelope) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("generation"), generation},
        {QStringLiteral("status"),
            offerEnvelope ? QStringLiteral("waiting") : QStringLiteral("full")},
        {QStringLiteral("guestUid"), QJsonValue::Null},
        {QStringLiteral("answer"), QJsonValue::Null},
        {QStringLiteral("candidates"), QJsonValue::Null},
    };
}

DatabaseReference guestUidOf(const DatabaseReference &record)
{
    return record.child(QStringLiteral("guestUid"));
}

} // namespace

QCoro::Task<FirebaseUser> InternetSessionRecord::ensureUser()
{
    FirebaseAuth &auth = FirebaseApp::auth();
    // Reuses the signed-in user, so the uid stays the same across calls; an anonymous sign-in
    // follows only when there is none.
    if (const auto user = auth.currentUser())
        co_return *user;
    co_return co_await auth.signInAnonymously();
}

QJsonObject InternetSessionRecord::stringMap(const QJsonValue &value)
{
    // Null or undefined means the entry is absent; text, a number or an array gets the other
    // message.
    if (!value.isObject())
        throw StateError(value.isNull() || value.isUndefined()
                ? QStringLiteral("The session record lacks an expected entry.")
                : QStringLiteral("The session record holds an unexpected value."));
    return value.toObject();
}

DatabaseReference InternetSessionRecord::sessionRecord(const QString &sessionId)
{
    return FirebaseApp::database().ref(sessionsPath).child(sessionId);
}

DatabaseReference InternetSessionRecord::candidates(
    const DatabaseReference &record, CandidateSide side)
{
    // The slash makes child go down two levels, to a separate list for the chosen side.
    return record.child(side == CandidateSide::Host ? QStringLiteral("candidates/host")
                                                    : QStringLiteral("candidates/guest"));
}

QCoro::Task<> InternetSessionRecord::createRecord(DatabaseReference record, QString hostUid,
    qint64 expiresAtMilliseconds, QJsonObject offerEnvelope)
{
    co_await record.set(createdRecord(hostUid, expiresAtMilliseconds, offerEnvelope));
}

QCoro::Task<std::optional<QJsonObject>> InternetSessionRecord::readRecord(DatabaseReference record)
{
    const QJsonValue value = co_await record.get();
    // The database answers null for a path that holds nothing, so a missing record is a plain
    // result here, while a value of another shape throws StateError.
    if (value.isNull())
        co_return std::nullopt;
    co_return stringMap(value);
}

QCoro::Task<> InternetSessionRecord::setGuestUid(DatabaseReference record, QString guestUid)
{
    co_await guestUidOf(record).set(guestUid);
}

QCoro::Task<> InternetSessionRecord::postAnswer(
    DatabaseReference record, QJsonObject answerEnvelope)
{
    co_await record.update(answerUpdate(answerEnvelope));
}

QCoro::Task<DatabaseReference> InternetSessionRecord::pushCandidate(
    DatabaseReference record, CandidateSide side, QJsonObject envelope)
{
    // push adds the envelope under a new unique key, so candidates sent in quick succession do not
    // overwrite each other.
    co_return co_await candidates(record, side).push(envelope);
}

QCoro::Task<> InternetSessionRecord::replaceOffer(
    DatabaseReference record, int generation, std::optional<QJsonObject> offerEnvelope)
{
    co_await record.update(offerReplacement(generation, offerEnvelope));
}

QCoro::Task<> InternetSessionRecord::deleteRecord(DatabaseReference record)
{
    try {
        co_await record.remove();
    } catch (const std::exception &) {
        // Ignored on purpose: a record left behind is refused later by its expiry.
    }
}
