/*
 * Reads and edits a JSON tree held in one QJsonValue and addressed by lists of keys. A path
 * becomes segments in splitPath, which valueAt follows to read and setAt to write. What setAt
 * stores first goes through normalized, so a subtree enters the tree without nulls, empty objects
 * or arrays. toJson and fromJson turn a single value into text and back.
 */
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <vector>

namespace firebasejson {

namespace {

QJsonValue orNull(const QJsonValue &value)
{
    return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

} // namespace

QStringList splitPath(QStringView path)
{
    QStringList segments;
    for (const QStringView segment : path.split(u'/', Qt::SkipEmptyParts))
        segments.append(segment.toString());
    return segments;
}

QString joinPath(const QStringList &segments)
{
    return u'/' + segments.join(u'/');
}

QJsonValue valueAt(const QJsonValue &root, const QStringList &path)
{
    QJsonValue node = root;
    for (const QString &segment : path) {
        if (!node.isObject())
            return QJsonValue::Null;
        // A missing key gives undefined, which orNull turns into null, so the next step stops at
        // the object check.
        node = orNull(node.toObject().value(segment));
    }
    return node;
}

// Walked down, then rebuilt from the bottom up, without recursion: a path from the network may
// be deeper than the stack allows.
void setAt(QJsonValue &root, const QStringList &path, const QJsonValue &value)
{
    std::vector<QJsonObject> parents;
    parents.reserve(std::size_t(path.size()));
    QJsonValue node = root;
    for (const QString &key : path) {
        // A scalar or null on the way down counts as an empty object and is overwritten: storing 1
        // at a/b in {"a":5} gives {"a":{"b":1}}.
        QJsonObject parent = node.isObject() ? node.toObject() : QJsonObject {};
        node = orNull(parent.value(key));
        parents.push_back(std::move(parent));
    }
    QJsonValue child = normalized(value);
    // The parents are copies, so each changed one must be put back into the one above. Removing
    // a/b from {"a":{"b":1},"c":2} empties the inner object, which becomes null and takes "a" with
    // it, leaving {"c":2}.
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        QJsonObject &parent = parents[std::size_t(i)];
        if (child.isNull())
            parent.remove(path.at(i));
        else
            parent.insert(path.at(i), child);
        child = parent.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(parent);
    }
    // With an empty path neither loop runs, and the normalized value replaces the whole tree.
    root = child;
}

// Children come first, so an object holding only nulls is already null when its parent tests it.
// Array gaps keep their index: [null,"x"] becomes {"1":"x"}.
QJsonValue normalized(const QJsonValue &value)
{
    QJsonObject result;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QJsonValue child = normalized(it.value());
            if (!child.isNull())
                result.insert(it.key(), child);
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QJsonValue child = normalized(array.at(i));
            if (!child.isNull())
                result.insert(QString::number(i), child);
        }
    } else {
        return orNull(value);
    }
    return result.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(result);
}

} // namespace firebasejson

namespace firebasejson {

QByteArray toJson(const QJsonValue &value)
{
    // A document holds only objects and arrays; a one-element array carries any value.
    const QByteArray wrapped = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

std::optional<QJsonValue> fromJson(const QByteArray &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson('[' + text + ']', &error);
    // The size check turns away text that parses only thanks to the added brackets: empty text
    // gives no element, and "1,2" gives two.
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return std::nullopt;
    return document.array().at(0);
}

} // namespace firebasejson
