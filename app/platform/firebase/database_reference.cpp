/*
 * Turns operations on a database location into REST calls and hands the results back as JSON
 * values or new locations. A reference carries just a database pointer and path segments, so
 * building one touches no network. Reads, writes and appends run through small coroutine helpers
 * that share FirebaseDatabase::call, which adds the token, follows redirects and raises service
 * errors. A reference without a database can be built and copied; it fails with StateError once an
 * operation needs the database.
 */
#include "platform/firebase/database_reference.h"

#include "domain/errors.h"
#include "platform/firebase/database_listener.h"
#include "platform/firebase/firebase_database.h"
#include "platform/firebase/firebase_error.h"
#include "platform/firebase/firebase_json_tree.h"

namespace {

using Parameters = QList<std::pair<QString, QString>>;

// Writes answer 204 with no echo; the client has no use for it.
const Parameters silent {{QStringLiteral("print"), QStringLiteral("silent")}};

// Writes the object text by hand because QJsonObject sorts its keys and would lose the caller's
// order. Members b=1, a=2 give {"b":1,"a":2}, and an empty list gives {}.
QByteArray orderedJson(const JsonMembers &members)
{
    QByteArray text = "{";
    for (const auto &[key, value] : members) {
        if (text.size() > 1)
            text += ',';
        text += firebasejson::toJson(key) + ':' + firebasejson::toJson(value);
    }
    return text + '}';
}

FirebaseDatabase &checked(FirebaseDatabase *database)
{
    if (!database)
        throw StateError(QStringLiteral("The database reference is not attached to a database."));
    return *database;
}

// Takes its arguments by value, as do the helpers below: the coroutine frame then owns the
// segments, and a temporary reference may be gone before the answer arrives. A missing database is
// thrown inside the task, so the caller sees it when awaiting.
QCoro::Task<QJsonValue> read(FirebaseDatabase *database, QStringList segments)
{
    const QByteArray body = co_await checked(database).call("GET", segments, {}, std::nullopt);
    const auto value = firebasejson::fromJson(body);
    if (!value)
        throw FirebaseError(QStringLiteral("The database sent an unreadable value."));
    co_return *value;
}

QCoro::Task<> write(
    FirebaseDatabase *database, QByteArray method, QStringList segments, QByteArray body)
{
    co_await checked(database).call(method, segments, silent, body);
}

// Leaves out the silent parameter that write sends, because the new key comes in the answer's
// body: {"name":"k1"} for a push to chat gives the location chat/k1. An unreadable body ends as an
// empty name and raises the same error.
QCoro::Task<DatabaseReference> append(
    FirebaseDatabase *database, QStringList segments, QByteArray body)
{
    const QByteArray answer = co_await checked(database).call("POST", segments, {}, body);
    const QString name = firebasejson::fromJson(answer)
                             .value_or(QJsonValue())
                             .toObject()
                             .value(QLatin1String("name"))
                             .toString();
    if (name.isEmpty())
        throw FirebaseError(QStringLiteral("The database sent no key for the new child."));
    co_return DatabaseReference(database, segments + QStringList {name});
}

} // namespace

QJsonObject serverTimestamp()
{
    return QJsonObject {{QStringLiteral(".sv"), QStringLiteral("timestamp")}};
}

DatabaseReference::DatabaseReference(FirebaseDatabase *database, QStringList segments)
    : m_database(database)
    , m_segments(std::move(segments))
{
}

DatabaseReference DatabaseReference::child(const QString &path) const
{
    return DatabaseReference(m_database, m_segments + firebasejson::splitPath(path));
}

QString DatabaseReference::key() const
{
    return m_segments.isEmpty() ? QString() : m_segments.last();
}

QString DatabaseReference::path() const
{
    return firebasejson::joinPath(m_segments);
}

QCoro::Task<QJsonValue> DatabaseReference::get() const
{
    return read(m_database, m_segments);
}

QCoro::Task<> DatabaseReference::set(const QJsonValue &value) const
{
    return write(m_database, "PUT", m_segments, firebasejson::toJson(value));
}

QCoro::Task<> DatabaseReference::set(const JsonMembers &members) const
{
    return write(m_database, "PUT", m_segments, orderedJson(members));
}

QCoro::Task<> DatabaseReference::update(const JsonMembers &members) const
{
    return write(m_database, "PATCH", m_segments, orderedJson(members));
}

QCoro::Task<> DatabaseReference::remove() const
{
    // The empty array still counts as a present body, so call sends the JSON content type with it.
    return write(m_database, "DELETE", m_segments, QByteArray());
}

QCoro::Task<DatabaseReference> DatabaseReference::push(const QJsonValue &value) const
{
    return append(m_database, m_segments, firebasejson::toJson(value));
}

std::unique_ptr<DatabaseListener> DatabaseReference::listen() const
{
    return std::make_unique<DatabaseListener>(checked(m_database), m_segments);
}
