#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QStringList>
#include <QStringView>
#include <optional>

// The database's tree rules, shared by the client's listener cache and the local backend:
// a null or empty object is no value, and parents left empty vanish.
namespace firebasejson {

// "/a/b/" -> {"a", "b"}; empty segments are skipped, so "/" and "" are the root.
QStringList splitPath(QStringView path);

// {"a", "b"} -> "/a/b"; the root is "/".
QString joinPath(const QStringList &segments);

// The value at path below root, or null when there is none.
QJsonValue valueAt(const QJsonValue &root, const QStringList &path);

// Stores value at path below root; null or an empty object deletes it and prunes empty parents.
void setAt(QJsonValue &root, const QStringList &path, const QJsonValue &value);

// The value as the database stores it: no null members, no empty objects, arrays as objects
// keyed by index; an empty result is null.
QJsonValue normalized(const QJsonValue &value);

} // namespace firebasejson

namespace firebasejson {

// Any JSON value as compact text, and back; nothing when the text is not one JSON value.
QByteArray toJson(const QJsonValue &value);
std::optional<QJsonValue> fromJson(const QByteArray &text);

} // namespace firebasejson
