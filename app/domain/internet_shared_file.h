#pragma once

#include <QJsonObject>
#include <QString>
#include <stdexcept>

// A manifest entry whose keys are missing or of the wrong JSON type.
class JsonTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One file of an Internet share's manifest, as the host catalogued it.
class InternetSharedFile
{
public:
    InternetSharedFile(QString id, QString name, QString relativePath, qint64 size);

    // Throws JsonTypeError when a key is missing or has another type; "size" must be an integral
    // JSON number ("12" and 12.5 are refused).
    static InternetSharedFile fromJson(const QJsonObject &json);

    // Exactly the keys "id", "name", "relativePath", "size", in that order.
    QJsonObject toJson() const;

    // Catalogue identifier: "f" and a position counted from 1.
    const QString &id() const { return m_id; }
    // The last segment of relativePath.
    const QString &name() const { return m_name; }
    // Relative to the shared folder with "/" separators; for chosen files the unique name.
    const QString &relativePath() const { return m_relativePath; }
    // Length in bytes when the share was catalogued.
    qint64 size() const { return m_size; }

    friend bool operator==(const InternetSharedFile &, const InternetSharedFile &) = default;

private:
    QString m_id;
    QString m_name;
    QString m_relativePath;
    qint64 m_size;
};
