/*
 * Builds control messages as text and reads whole numbers back out of parsed JSON. Values pass
 * through Qt's JSON writer for escaping, while the object around them is joined by hand to keep
 * key order.
 */
#include "services/internet/internet_peer_session_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <climits>
#include <cmath>

namespace {

// One JSON value as compact text.
QByteArray jsonText(const QJsonValue &value)
{
    // The value is wrapped in an array for the writer, then the brackets are cut off: ["a"] leaves
    // "a".
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

namespace PeerMessages {

QString notReady()
{
    return QStringLiteral("The direct connection is not ready.");
}

QString controlMessage(
    const QString &type, std::initializer_list<std::pair<const char *, QJsonValue>> fields)
{
    QByteArray text = "{\"type\":" + jsonText(type);
    // Keys are written unescaped, so they must need no escaping.
    for (const auto &[key, value] : fields)
        text += ",\"" + QByteArray(key) + "\":" + jsonText(value);
    text += '}';
    return QString::fromUtf8(text);
}

std::optional<qint64> jsonInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < 0 || number > double(LLONG_MAX))
        return std::nullopt;
    return value.toInteger(qint64(number));
}

} // namespace PeerMessages
