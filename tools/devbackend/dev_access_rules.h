#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <chrono>

// The database's access rules for signed-in users, the same as deploy/firebase/database.rules.json
// gives a real project. Each session record "sessions/<id>" belongs to the user named by its
// "hostUid"; any signed-in user may read it by its key and take the guest's part in it; nobody
// lists "sessions", and nothing outside a record can be read or written.
namespace devaccess {

// What a record may hold, the same figures as the rules file's ".validate" rules. A sealed
// description (offer, answer) is a few kilobytes and a candidate a few hundred bytes; the caps
// leave room to spare while keeping a record far below what one listener's stream holds.
constexpr qsizetype maxDescriptionCiphertextLength = 16384;
constexpr qsizetype maxCandidateCiphertextLength = 2048;
// A nonce or a tag in base64url.
constexpr qsizetype maxEnvelopeFieldLength = 64;
// How far ahead "expiresAt" may lie: the longest share (24 hours) and as much again for a host
// whose clock runs ahead. The local backend removes records once they expire.
constexpr std::chrono::milliseconds maxRecordLifetime = std::chrono::hours(48);

// Whether a signed-in user may read at path.
bool mayRead(const QStringList &path);

// Whether the signed-in user uid may write at path, changing the namespace's tree from before to
// after (at least the record at path). A write is allowed when a rule at its location or above
// allows it.
bool mayWrite(
    const QString &uid, const QStringList &path, const QJsonValue &before, const QJsonValue &after);

// Whether a record, as a write leaves it, passes the ".validate" rules; no record passes.
bool isValidRecord(const QJsonValue &record, qint64 nowMilliseconds);

} // namespace devaccess
