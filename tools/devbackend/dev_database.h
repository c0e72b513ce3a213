#pragma once

#include "platform/firebase/firebase_push_id.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <map>
#include <stdexcept>

// A refusal the backend answers with an HTTP status and {"error": text}.
class DevBackendError : public std::runtime_error
{
public:
    DevBackendError(int status, const QString &text);
    int status() const { return m_status; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    int m_status;
};

// One write as a listener sees it: a "put" of a value or a "patch" of members at a path.
struct DatabaseWrite
{
    enum class Kind { Put, Patch };
    Kind kind;
    QStringList path;
    // The written value, with server values resolved; for a patch the object of members.
    QJsonValue data;
};

// The in-memory database: one JSON tree per namespace, with the database's write rules.
class DevDatabase
{
public:
    const QJsonValue &tree(const QString &ns) const;
    QJsonValue read(const QString &ns, const QStringList &path) const;

    DatabaseWrite put(const QString &ns, const QStringList &path, const QJsonValue &value,
        qint64 nowMilliseconds);
    // Keys of members may be paths; null deletes; overlapping keys are refused.
    DatabaseWrite patch(const QString &ns, const QStringList &path, const QJsonObject &members,
        qint64 nowMilliseconds);
    // Puts a namespace's whole tree back as it was, to undo a refused write.
    void restore(const QString &ns, const QJsonValue &tree);
    // Adds value under a new push key; the write's path ends in that key.
    DatabaseWrite post(const QString &ns, const QStringList &path, const QJsonValue &value,
        qint64 nowMilliseconds);

    // Throws a 400 error for a path segment the database does not allow.
    static void checkPath(const QStringList &path);

    // The "put" or "patch" a listener at listenPath receives for a write, or nothing when its
    // value did not change.
    static std::optional<std::pair<QString, QJsonObject>> eventFor(const QStringList &listenPath,
        const DatabaseWrite &write, const QJsonValue &before, const QJsonValue &after);

private:
    std::map<QString, QJsonValue> m_trees;
    PushIdGenerator m_pushIds;
};
