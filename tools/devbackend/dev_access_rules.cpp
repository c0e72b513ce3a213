/*
 * Decides who may read or write a path in a tree of session records, and separately whether a
 * record has an acceptable shape. mayWrite compares the tree before and after the write, first by
 * the host's rule and then by the guest's. It does not look at the shape, and isValidRecord does
 * not look at the caller, so a full check of a write takes both. Nothing is kept between calls.
 */
#include "dev_access_rules.h"

#include "platform/firebase/firebase_json_tree.h"

#include <QJsonObject>

namespace devaccess {

namespace {

// Number of segments in "sessions/$id". The index of a record's child and the depths below are
// counted from it.
constexpr qsizetype recordDepth = 2;

// A missing key reads as undefined and a deleted value may be null; both count as absent.
bool exists(const QJsonValue &value)
{
    return !value.isNull() && !value.isUndefined();
}

QJsonValue hostUidOf(const QJsonValue &record)
{
    // Anything that is not an object turns into an empty one, so an absent record gives undefined,
    // which equals no uid.
    return record.toObject().value(QLatin1String("hostUid"));
}

bool isSessionPath(const QStringList &path)
{
    // The length check protects first() from an empty path and also refuses "sessions" itself, so
    // nobody reads or replaces all records at once.
    return path.size() >= recordDepth && path.first() == QLatin1String("sessions");
}

// "sessions/$id": created by a user who names itself as host; afterwards changed and removed by
// that user alone, who cannot hand the record to someone else.
bool hostMayWrite(const QJsonValue &uid, const QJsonValue &before, const QJsonValue &after)
{
    // Deleting a record that does not exist is refused here as well, since an absent record names
    // no host.
    if (!exists(before))
        return hostUidOf(after) == uid;
    return hostUidOf(before) == uid && (!exists(after) || hostUidOf(after) == uid);
}

// The guest's part of an existing record: its own uid, the answer, the status "connecting" and
// new children under "candidates/guest". The guest deletes and replaces nothing else.
bool guestMayWrite(const QJsonValue &uid, const QStringList &path, const QJsonValue &before,
    const QJsonValue &after)
{
    // The path must reach below the record, which keeps the guest from replacing it whole and
    // makes the at() below valid. A record exists here if it has a hostUid.
    if (path.size() <= recordDepth
        || !exists(hostUidOf(firebasejson::valueAt(before, path.mid(0, recordDepth)))))
        return false;
    const QString &child = path.at(recordDepth);
    // Taken at the child's own level even when the path goes deeper, so the rules judge the child
    // as it will be after the write.
    const QJsonValue newChild = firebasejson::valueAt(after, path.mid(0, recordDepth + 1));
    if (child == QLatin1String("guestUid"))
        return newChild == uid;
    if (child == QLatin1String("answer"))
        return exists(newChild);
    if (child == QLatin1String("status"))
        return newChild == QJsonValue(QStringLiteral("connecting"));
    // "sessions/$id/candidates/guest/$key" has 2 + 3 = 5 segments.
    constexpr qsizetype candidateDepth = recordDepth + 3;
    if (child == QLatin1String("candidates") && path.size() >= candidateDepth
        && path.at(recordDepth + 1) == QLatin1String("guest")) {
        const QStringList candidate = path.mid(0, candidateDepth);
        // Cutting the path to the candidate means a deeper write cannot alter one that is already
        // there: it must be absent before and present after.
        return !exists(firebasejson::valueAt(before, candidate))
            && exists(firebasejson::valueAt(after, candidate));
    }
    return false;
}

bool fitsText(const QJsonValue &value, qsizetype maxLength)
{
    return value.isString() && value.toString().size() <= maxLength;
}

// A sealed envelope holds its three text fields and nothing else.
bool envelopeIsValid(const QJsonValue &envelope, qsizetype maxCiphertext)
{
    // The offer and answer need not be there yet, so a missing envelope is fine.
    if (!exists(envelope))
        return true;
    const QJsonObject fields = envelope.toObject();
    // Three fields in total and three known names that must be text leave no room for an extra
    // one.
    return fields.size() == 3
        && fitsText(fields.value(QLatin1String("nonce")), maxEnvelopeFieldLength)
        && fitsText(fields.value(QLatin1String("mac")), maxEnvelopeFieldLength)
        && fitsText(fields.value(QLatin1String("ciphertext")), maxCiphertext);
}

} // namespace

bool isValidRecord(const QJsonValue &record, qint64 nowMilliseconds)
{
    // An absent record passes, so that a deletion is not rejected for its shape.
    if (!exists(record))
        return true;
    const QJsonObject fields = record.toObject();
    const QJsonValue expiresAt = fields.value(QLatin1String("expiresAt"));
    // The expiry may lie at most maxRecordLifetime ahead of now, with the limit itself still
    // allowed.
    if (!fields.contains(QLatin1String("hostUid")) || !expiresAt.isDouble()
        || expiresAt.toDouble() > double(nowMilliseconds + maxRecordLifetime.count()))
        return false;
    for (const char *name : {"offer", "answer"})
        if (!envelopeIsValid(fields.value(QLatin1String(name)), maxDescriptionCiphertextLength))
            return false;
    // Missing candidates or a missing side become empty objects, and the loops then have nothing
    // to check.
    const QJsonObject candidates = fields.value(QLatin1String("candidates")).toObject();
    for (const char *side : {"host", "guest"}) {
        const QJsonObject sent = candidates.value(QLatin1String(side)).toObject();
        for (const QJsonValue &candidate : sent)
            if (!envelopeIsValid(candidate, maxCandidateCiphertextLength))
                return false;
    }
    return true;
}

bool mayRead(const QStringList &path)
{
    return isSessionPath(path);
}

bool mayWrite(
    const QString &uid, const QStringList &path, const QJsonValue &before, const QJsonValue &after)
{
    if (!isSessionPath(path))
        return false;
    const QJsonValue caller(uid);
    const QStringList record = path.mid(0, recordDepth);
    // The host is judged on the whole record however deep the path goes, so a write to hostUid
    // alone cannot give the record away. The guest's rule needs the full path, since it depends on
    // the child being written.
    return hostMayWrite(
               caller, firebasejson::valueAt(before, record), firebasejson::valueAt(after, record))
        || guestMayWrite(caller, path, before, after);
}

} // namespace devaccess
