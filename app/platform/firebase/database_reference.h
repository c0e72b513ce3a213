#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>
#include <utility>
#include <vector>

class DatabaseListener;
class FirebaseDatabase;

// Members of a JSON object, written in this order.
using JsonMembers = std::vector<std::pair<QString, QJsonValue>>;

// The placeholder the database replaces by its own time in milliseconds since 1970.
QJsonObject serverTimestamp();

// A location in the Realtime Database. Cheap to copy; the database must outlive it and every
// call made through it.
class DatabaseReference
{
public:
    DatabaseReference() = default;
    DatabaseReference(FirebaseDatabase *database, QStringList segments);

    // A location below this one; path may have several segments ("candidates/host").
    DatabaseReference child(const QString &path) const;
    // The last segment; empty at the root.
    QString key() const;
    // "/a/b"; "/" at the root.
    QString path() const;
    const QStringList &segments() const { return m_segments; }
    FirebaseDatabase *database() const { return m_database; }

    // The value once; null when there is none.
    QCoro::Task<QJsonValue> get() const;
    // Replaces the value; null or an empty object deletes it.
    QCoro::Task<> set(const QJsonValue &value) const;
    QCoro::Task<> set(const JsonMembers &members) const;
    // Writes only the named members, all at once; keys may be paths and null deletes.
    QCoro::Task<> update(const JsonMembers &members) const;
    QCoro::Task<> remove() const;
    // Adds value under a new key that the server makes, ordered by time; returns its location.
    QCoro::Task<DatabaseReference> push(const QJsonValue &value) const;

    // Watches this location; the listener starts on the next turn of the event loop, so its
    // signals can be connected first. Destroying or cancelling it ends the watch.
    std::unique_ptr<DatabaseListener> listen() const;

    friend bool operator==(const DatabaseReference &, const DatabaseReference &) = default;

private:
    FirebaseDatabase *m_database = nullptr;
    QStringList m_segments;
};
