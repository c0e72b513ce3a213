#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

// The database's access rules for signed-in users, the same as deploy/firebase/database.rules.json
// gives a real project. Each session record "sessions/<id>" belongs to the user named by its
// "hostUid"; any signed-in user may read it by its key and take the guest's part in it; nobody
// lists "sessions", and nothing outside a record can be read or written.
namespace devaccess {

// Whether a signed-in user may read at path.
bool mayRead(const QStringList &path);

// Whether the signed-in user uid may write at path, changing the namespace's whole tree from
// before to after. A write is allowed when a rule at its location or above allows it.
bool mayWrite(
    const QString &uid, const QStringList &path, const QJsonValue &before, const QJsonValue &after);

} // namespace devaccess
