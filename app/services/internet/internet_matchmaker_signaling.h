#pragma once

#include "domain/internet_join_token.h"
#include "platform/webrtc/peer_connection.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// The handshake's payloads as the session record carries them, and the guest's checks of a
// record before it joins. Everything a peer wrote is untrusted: malformed values are refused,
// never repaired.

// {"sdp", "type"} of a session description.
QJsonObject descriptionPayload(const SessionDescription &description);
// The description in a payload; throws SignalingFormatError unless both are texts.
SessionDescription descriptionFrom(const QJsonObject &payload);

// {"candidate", "sdpMid", "sdpMLineIndex"}, absent fields as null.
QJsonObject candidatePayload(const IceCandidate &candidate);
// The candidate sealed in a record child; none when it does not open, is malformed, or names
// another offer generation than the given one, which the handshake ignores as a browser would.
std::optional<IceCandidate> openCandidate(const InternetJoinToken &token, const QString &purpose,
    const QJsonValue &envelope, std::optional<qint64> generation);

// The offer generation a payload names; none when it names none (a peer of the first
// protocol) or not an integer.
std::optional<qint64> payloadGeneration(const QJsonObject &payload);
// Whether the payload belongs to the generation: it names that one, or none at all.
bool sameGeneration(const QJsonObject &payload, std::optional<qint64> generation);
// The password data of an offer, which a guest that rejoins compares with what it checked
// before; empty for an unprotected share.
QByteArray passwordFingerprint(const QJsonObject &offer);

// The record's "expiresAt" in milliseconds since 1970; a state error when it is not an integer.
qint64 recordExpiry(const QJsonObject &record);
// The decrypted offer of a record. A record without offer is refused with a state error (one
// sentence for a full share, another for a share of the first protocol whose guest is in); an
// offer sealed under another key fails with the cipher's error.
QJsonObject openOffer(const InternetJoinToken &token, const QJsonObject &record);
// Completes when the offer needs no password or the typed one matches; otherwise a state
// error with the sentence the access screen shows.
QCoro::Task<> checkPassword(QJsonObject offer, QString typedPassword);
