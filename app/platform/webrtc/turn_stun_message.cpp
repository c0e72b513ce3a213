#include "platform/webrtc/turn_stun_message.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

namespace {

constexpr quint32 magicCookie = 0x2112A442;
constexpr quint16 allocateRequestType = 0x0003;
constexpr quint16 refreshRequestType = 0x0004;
constexpr quint16 successClassBits = 0x0100;
constexpr quint16 classMask = 0x0110;
constexpr quint16 attributeUsername = 0x0006;
constexpr quint16 attributeMessageIntegrity = 0x0008;
constexpr quint16 attributeErrorCode = 0x0009;
constexpr quint16 attributeLifetime = 0x000D;
constexpr quint16 attributeRealm = 0x0014;
constexpr quint16 attributeNonce = 0x0015;
constexpr quint16 attributeRequestedTransport = 0x0019;
constexpr char udpProtocolNumber = 17;
constexpr qsizetype integrityLength = 20;

void appendUint16(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8)).append(char(value & 0xFF));
}

void appendAttribute(QByteArray &message, quint16 type, const QByteArray &value)
{
    appendUint16(message, type);
    appendUint16(message, quint16(value.size()));
    message.append(value);
    message.append(QByteArray((4 - value.size() % 4) % 4, '\0'));
}

void setLength(QByteArray &message, qsizetype bodyLength)
{
    qToBigEndian(quint16(bodyLength), message.data() + 2);
}

QByteArray header(quint16 type)
{
    QByteArray message;
    appendUint16(message, type);
    appendUint16(message, 0);
    QByteArray cookie(4, '\0');
    qToBigEndian(magicCookie, cookie.data());
    message.append(cookie);
    for (int i = 0; i < stunTransactionLength; ++i)
        message.append(char(QRandomGenerator::system()->bounded(256)));
    return message;
}

// USERNAME, REALM, NONCE and MESSAGE-INTEGRITY (HMAC-SHA1 under MD5(user:realm:password)).
QByteArray signedMessage(QByteArray message, const StunCredentials &credentials)
{
    if (credentials.nonce.isEmpty()) {
        setLength(message, message.size() - stunHeaderLength);
        return message;
    }
    appendAttribute(message, attributeUsername, credentials.username.toUtf8());
    appendAttribute(message, attributeRealm, credentials.realm);
    appendAttribute(message, attributeNonce, credentials.nonce);
    setLength(message, message.size() - stunHeaderLength + 4 + integrityLength);
    const QByteArray key = QCryptographicHash::hash(credentials.username.toUtf8() + ':'
            + credentials.realm + ':' + credentials.password.toUtf8(),
        QCryptographicHash::Md5);
    appendAttribute(message, attributeMessageIntegrity,
        QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha1));
    return message;
}

} // namespace

bool StunMessage::isSuccess() const
{
    return (type & classMask) == successClassBits;
}

QByteArray allocateRequest(const StunCredentials &credentials)
{
    QByteArray message = header(allocateRequestType);
    appendAttribute(message, attributeRequestedTransport,
        QByteArray(1, udpProtocolNumber) + QByteArray(3, '\0'));
    return signedMessage(message, credentials);
}

QByteArray releaseRequest(const StunCredentials &credentials)
{
    QByteArray message = header(refreshRequestType);
    appendAttribute(message, attributeLifetime, QByteArray(4, '\0'));
    return signedMessage(message, credentials);
}

qsizetype stunMessageSize(const QByteArray &buffer)
{
    if (buffer.size() < stunHeaderLength)
        return 0;
    return stunHeaderLength + qFromBigEndian<quint16>(buffer.constData() + 2);
}

std::optional<StunMessage> parseStunMessage(const QByteArray &bytes)
{
    if (bytes.size() < stunHeaderLength || stunMessageSize(bytes) != bytes.size()
        || qFromBigEndian<quint32>(bytes.constData() + 4) != magicCookie)
        return std::nullopt;
    StunMessage message;
    message.type = qFromBigEndian<quint16>(bytes.constData());
    message.transaction = bytes.mid(stunTransactionOffset, stunTransactionLength);
    qsizetype offset = stunHeaderLength;
    while (offset + 4 <= bytes.size()) {
        const quint16 type = qFromBigEndian<quint16>(bytes.constData() + offset);
        const quint16 length = qFromBigEndian<quint16>(bytes.constData() + offset + 2);
        if (offset + 4 + length > bytes.size())
            return std::nullopt;
        const QByteArray value = bytes.mid(offset + 4, length);
        if (type == attributeErrorCode && length >= 4)
            message.errorCode = (value.at(2) & 0x07) * 100 + quint8(value.at(3));
        else if (type == attributeRealm)
            message.realm = value;
        else if (type == attributeNonce)
            message.nonce = value;
        offset += 4 + (length + 3) / 4 * 4;
    }
    return message;
}
