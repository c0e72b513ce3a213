/*
 * Turns handshake values into the JSON carried by the session record and back again. Outgoing
 * descriptions and candidates become plain payload objects; incoming envelopes are decrypted with
 * the join token and then checked field by field. A bad candidate comes back as an empty optional,
 * while a bad description, expiry or offer throws. The generation helpers tie a payload to one
 * offer, so that leftovers of an earlier round can be told apart.
 */
#include "services/internet/internet_matchmaker_signaling.h"

#include "domain/errors.h"
#include "services/internet/internet_session_envelope.h"
#include "services/internet/internet_session_record.h"

#include <cmath>
#include <limits>

namespace {

// m-line indexes are small; anything larger is not a candidate of ours or a browser's.
constexpr int largestMediaLineIndex = 65535;

// Writes an absent text as an explicit null, so the key is still there; candidateFrom reads null
// and a missing key alike.
QJsonValue optionalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

std::optional<qint64> integerValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // A double holds integers exactly up to 2^53, and beyond that the number may already be
    // rounded. So 7 passes, 1.5 fails the floor test, and 2^53 + 2 is out of range.
    if (number != std::floor(number) || std::abs(number) > double(1LL << 53))
        return std::nullopt;
    return qint64(number);
}

IceCandidate candidateFrom(const QJsonObject &payload)
{
    const QJsonValue text = payload.value(QLatin1String("candidate"));
    const QJsonValue mid = payload.value(QLatin1String("sdpMid"));
    const QJsonValue index = payload.value(QLatin1String("sdpMLineIndex"));
    const auto absent
        = [](const QJsonValue &value) { return value.isNull() || value.isUndefined(); };
    // Empty both for an absent index and for one that is no integer. The check below separates the
    // two: null passes, while 1.5 or the text "0" throws.
    const std::optional<qint64> lineIndex = integerValue(index);
    if (!text.isString() || !(absent(mid) || mid.isString())
        || !(
            absent(index) || (lineIndex && *lineIndex >= 0 && *lineIndex <= largestMediaLineIndex)))
        throw SignalingFormatError("The signaling candidate is malformed.");
    IceCandidate candidate {text.toString(), std::nullopt, std::nullopt};
    if (mid.isString())
        candidate.sdpMid = mid.toString();
    if (lineIndex)
        candidate.sdpMLineIndex = int(*lineIndex);
    return candidate;
}

} // namespace

QJsonObject descriptionPayload(const SessionDescription &description)
{
    return QJsonObject {
        {QStringLiteral("sdp"), description.sdp}, {QStringLiteral("type"), description.type}};
}

SessionDescription descriptionFrom(const QJsonObject &payload)
{
    const QJsonValue sdp = payload.value(QLatin1String("sdp"));
    const QJsonValue type = payload.value(QLatin1String("type"));
    if (!sdp.isString() || !type.isString())
        throw SignalingFormatError("The signaling session description is malformed.");
    return SessionDescription {type.toString(), sdp.toString()};
}

QJsonObject candidatePayload(const IceCandidate &candidate)
{
    return QJsonObject {{QStringLiteral("candidate"), candidate.candidate},
        {QStringLiteral("sdpMid"), optionalText(candidate.sdpMid)},
        {QStringLiteral("sdpMLineIndex"),
            candidate.sdpMLineIndex ? QJsonValue(*candidate.sdpMLineIndex)
                                    : QJsonValue(QJsonValue::Null)}};
}

std::optional<IceCandidate> openCandidate(const InternetJoinToken &token, const QString &purpose,
    const QJsonValue &envelope, std::optional<qint64> generation)
{
    try {
        const QJsonObject payload
            = decryptEnvelope(token, purpose, InternetSessionRecord::stringMap(envelope));
        // Compared before the candidate's fields are read, so a candidate of another offer is
        // dropped whether or not it is well formed.
        if (!sameGeneration(payload, generation))
            return std::nullopt;
        return candidateFrom(payload);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

qint64 recordExpiry(const QJsonObject &record)
{
    const std::optional<qint64> expiresAt = integerValue(record.value(QLatin1String("expiresAt")));
    if (!expiresAt)
        throw StateError(QStringLiteral("The session record holds an unexpected value."));
    return *expiresAt;
}

QJsonObject openOffer(const InternetJoinToken &token, const QJsonObject &record)
{
    const QJsonValue offer = record.value(QLatin1String("offer"));
    if (offer.isUndefined() || offer.isNull()) {
        // The status only picks the sentence; without an offer both ways end in a state error.
        if (record.value(QLatin1String("status")) == QLatin1String("full"))
            throw StateError(QStringLiteral(
                "This Internet share is serving as many devices as it can at once; try again "
                "when one of them has finished."));
        // A host of the first protocol removes its offer once its one guest is connected.
        throw StateError(
            QStringLiteral("This Internet share is already connected to another device."));
    }
    return decryptEnvelope(token, offerPurpose, InternetSessionRecord::stringMap(offer));
}

std::optional<qint64> payloadGeneration(const QJsonObject &payload)
{
    return integerValue(payload.value(QLatin1String("generation")));
}

bool sameGeneration(const QJsonObject &payload, std::optional<qint64> generation)
{
    const QJsonValue value = payload.value(QLatin1String("generation"));
    // A missing key fits any generation, but a null or a fraction does not count as missing. With
    // generation 3 expected, 3 passes, while 2, null and 3.5 are refused.
    return value.isUndefined() || payloadGeneration(payload) == generation;
}

QByteArray passwordFingerprint(const QJsonObject &offer)
{
    if (offer.value(QLatin1String("passwordProtected")) != QJsonValue(true))
        return {};
    // Missing fields read as empty texts, so a protected offer yields at least ":" and still
    // differs from the empty result of an unprotected one.
    return offer.value(QLatin1String("passwordSalt")).toString().toUtf8() + ':'
        + offer.value(QLatin1String("passwordVerifier")).toString().toUtf8();
}

QCoro::Task<> checkPassword(QJsonObject offer, QString typedPassword)
{
    try {
        co_await checkOfferPassword(offer, typedPassword);
    } catch (const SessionPasswordError &refusal) {
        // Only the password refusal changes its type here; other errors of the check reach the
        // caller as they are.
        throw StateError(QString::fromUtf8(refusal.what()));
    }
}
