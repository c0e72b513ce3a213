#pragma once

#include "platform/firebase/database_reference.h"
#include "platform/firebase/firebase_auth.h"

#include <QJsonObject>
#include <QJsonValue>
#include <optional>
#include <qcoro/qcorotask.h>

// Whose ICE candidates: each side pushes its own under "candidates/host" or "candidates/guest".
enum class CandidateSide { Host, Guest };

// The one record through which two peers of an Internet share meet, "sessions/<sessionId>" in
// the default app's Realtime Database, and every operation on it. Static members only: the
// matchmaker drives the handshake with them, the peer session the record's later life
// (clean-up once connected, delete at close).
class InternetSessionRecord
{
public:
    InternetSessionRecord() = delete;

    // The signed-in user of the default app, signing in anonymously when there is none.
    static QCoro::Task<FirebaseUser> ensureUser();

    // A value read from the database as an object; throws a state error when it is absent or
    // not an object.
    static QJsonObject stringMap(const QJsonValue &value);

    static DatabaseReference sessionRecord(const QString &sessionId);
    static DatabaseReference candidates(const DatabaseReference &record, CandidateSide side);

    // Host, on hosting: the whole record in one write, replacing anything at its path.
    static QCoro::Task<> createRecord(DatabaseReference record, QString hostUid,
        qint64 expiresAtMilliseconds, QJsonObject offerEnvelope);
    // Guest, on joining: the whole record once; none when it does not exist.
    static QCoro::Task<std::optional<QJsonObject>> readRecord(DatabaseReference record);
    static QCoro::Task<> setGuestUid(DatabaseReference record, QString guestUid);
    // Guest: the sealed answer and the status "connecting" in one update.
    static QCoro::Task<> postAnswer(DatabaseReference record, QJsonObject answerEnvelope);
    // Either side: one sealed candidate as a new child, ordered by time.
    static QCoro::Task<DatabaseReference> pushCandidate(
        DatabaseReference record, CandidateSide side, QJsonObject envelope);
    // Host, once a guest's channel is open: drops that guest's handshake data and offers the
    // link to the next guest under the given generation, or, with no offer, marks the share
    // "full".
    static QCoro::Task<> replaceOffer(
        DatabaseReference record, int generation, std::optional<QJsonObject> offerEnvelope);
    // Host, at close: removes the record. Failures are ignored: the share is over either way.
    static QCoro::Task<> deleteRecord(DatabaseReference record);
};
