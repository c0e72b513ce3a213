#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <map>
#include <stdexcept>
#include <vector>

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

// One value a write stores, at its path from the namespace's root.
struct DatabaseMember
{
    QStringList path;
    QJsonValue value;
};

// A write as the request asked for it, already checked against the database's limits (keys,
// depth, members), which needs no tree: a "put" of one value or a "patch" of members.
struct DatabaseChange
{
    enum class Kind { Put, Patch };
    Kind kind;
    QStringList path;
    std::vector<DatabaseMember> members;
};

// One write as a listener sees it: a "put" of a value or a "patch" of members at a path.
struct DatabaseWrite
{
    DatabaseChange::Kind kind;
    QStringList path;
    // The written value, with server values resolved; for a patch the object of members.
    QJsonValue data;
};

// A location a write changes (a session record, or a shallower path), as it was and as it
// will be. The locations of one write never overlap, so each is checked and stored whole.
struct ChangedLocation
{
    QStringList path;
    QJsonValue before;
    QJsonValue after;
    // The paths the write stores values at, all at or below path.
    std::vector<QStringList> memberPaths;
};

// The in-memory database: one JSON tree per namespace, with the database's write rules.
class DevDatabase
{
public:
    // The deepest a value may lie below the root, its path and its own levels together, as the
    // real database allows.
    static constexpr qsizetype maxDepth = 32;
    // Members of one update. The client sends a handful; far more is only ever an attack on
    // the time spent checking them.
    static constexpr qsizetype maxUpdateMembers = 1000;

    const QJsonValue &tree(const QString &ns) const;
    QStringList namespaces() const;
    QJsonValue read(const QString &ns, const QStringList &path) const;

    // These throw a 400 error for what the database refuses; they read no tree, so they run
    // outside the backend's lock.
    static DatabaseChange put(const QStringList &path, const QJsonValue &value);
    // Keys of members may be paths; null deletes; overlapping keys are refused.
    static DatabaseChange patch(const QStringList &path, const QJsonObject &members);
    // A path segment the database does not allow, or a path deeper than it allows.
    static void checkPath(const QStringList &path);

    // The change's values with server values ({".sv": ...}) resolved against the stored tree.
    std::vector<DatabaseMember> resolve(
        const QString &ns, const DatabaseChange &change, qint64 nowMilliseconds) const;
    // Where resolved members leave the tree, location by location, without storing anything.
    std::vector<ChangedLocation> changedLocations(
        const QString &ns, const std::vector<DatabaseMember> &members) const;
    void store(const QString &ns, const std::vector<ChangedLocation> &locations);

    // The listeners' view of a change whose members were resolved.
    static DatabaseWrite writeOf(
        const DatabaseChange &change, const std::vector<DatabaseMember> &resolved);

    // The "put" or "patch" a listener at listenPath receives for a write, or nothing when its
    // value did not change.
    static std::optional<std::pair<QString, QJsonObject>> eventFor(const QStringList &listenPath,
        const DatabaseWrite &write, const QJsonValue &before, const QJsonValue &after);

private:
    std::map<QString, QJsonValue> m_trees;
};
