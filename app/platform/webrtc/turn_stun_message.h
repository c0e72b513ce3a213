#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The few STUN (RFC 5389) and TURN (RFC 5766) messages a relay check needs.

inline constexpr qsizetype stunHeaderLength = 20;
inline constexpr qsizetype stunTransactionOffset = 8;
inline constexpr qsizetype stunTransactionLength = 12;
inline constexpr int stunUnauthorized = 401;
inline constexpr int stunStaleNonce = 438;
inline constexpr int stunAllocationQuotaReached = 486;

struct StunCredentials
{
    QString username;
    QString password;
    QByteArray realm;
    QByteArray nonce;
};

struct StunMessage
{
    quint16 type = 0;
    QByteArray transaction;
    // 0 unless an error answer.
    int errorCode = 0;
    QByteArray realm;
    QByteArray nonce;

    bool isSuccess() const;
};

// An Allocate request for a UDP relay, signed with the long-term credentials when a nonce is
// known (the first request goes unsigned to learn the realm and nonce).
QByteArray allocateRequest(const StunCredentials &credentials);
// A Refresh with lifetime 0: the allocation ends at once.
QByteArray releaseRequest(const StunCredentials &credentials);
// The length a complete message starting the buffer has, or 0 while its header is incomplete.
qsizetype stunMessageSize(const QByteArray &buffer);
std::optional<StunMessage> parseStunMessage(const QByteArray &bytes);
