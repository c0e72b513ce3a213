#include "domain/internet_shared_file.h"

#include <QCborValue>

namespace {

QString requiredText(const QJsonObject &json, QLatin1String key)
{
    const QJsonValue value = json.value(key);
    if (!value.isString())
        throw JsonTypeError(QStringLiteral("Shared-file key \"%1\" is missing or not text.")
                                .arg(key)
                                .toStdString());
    return value.toString();
}

// Qt's JSON parser stores every integral number as an integer, so 12.0 or 1e3 read as integers;
// a fraction, a string or anything else is refused.
qint64 requiredInteger(const QJsonObject &json, QLatin1String key)
{
    const QCborValue value = QCborValue::fromJsonValue(json.value(key));
    if (!value.isInteger())
        throw JsonTypeError(QStringLiteral("Shared-file key \"%1\" is missing or not an integer.")
                                .arg(key)
                                .toStdString());
    return value.toInteger();
}

} // namespace

InternetSharedFile::InternetSharedFile(QString id, QString name, QString relativePath, qint64 size)
    : m_id(std::move(id))
    , m_name(std::move(name))
    , m_relativePath(std::move(relativePath))
    , m_size(size)
{
}

InternetSharedFile InternetSharedFile::fromJson(const QJsonObject &json)
{
    return InternetSharedFile(requiredText(json, QLatin1String("id")),
        requiredText(json, QLatin1String("name")),
        requiredText(json, QLatin1String("relativePath")),
        requiredInteger(json, QLatin1String("size")));
}

QJsonObject InternetSharedFile::toJson() const
{
    // QJsonObject orders keys alphabetically, which is exactly the order the manifest uses.
    return QJsonObject {{QStringLiteral("id"), m_id}, {QStringLiteral("name"), m_name},
        {QStringLiteral("relativePath"), m_relativePath}, {QStringLiteral("size"), m_size}};
}
