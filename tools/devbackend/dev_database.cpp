#include "dev_database.h"

#include "platform/firebase/firebase_json_tree.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

constexpr qsizetype maxKeyLength = 768;

const QJsonValue &nullValue()
{
    static const QJsonValue value(QJsonValue::Null);
    return value;
}

bool isValidKey(const QString &key)
{
    static const QRegularExpression forbidden(QStringLiteral("[.$#\\[\\]/\\x00-\\x1f\\x7f]"));
    return !key.isEmpty() && key.toUtf8().size() <= maxKeyLength && !key.contains(forbidden);
}

// Replaces {".sv": "timestamp"} and {".sv": {"increment": n}} by their values and refuses keys
// the database does not allow.
QJsonValue resolve(const QJsonValue &value, const QJsonValue &existing, qint64 now)
{
    if (value.isArray()) {
        QJsonObject asObject;
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            asObject.insert(QString::number(i), array.at(i));
        return resolve(asObject, existing, now);
    }
    if (!value.isObject())
        return value;
    const QJsonObject object = value.toObject();
    if (object.contains(QLatin1String(".sv"))) {
        const QJsonValue sv = object.value(QLatin1String(".sv"));
        if (object.size() == 1 && sv.toString() == QLatin1String("timestamp"))
            return static_cast<double>(now);
        if (object.size() == 1 && sv.isObject() && sv.toObject().value("increment").isDouble())
            return (existing.isDouble() ? existing.toDouble() : 0.0)
                + sv.toObject().value("increment").toDouble();
        throw DevBackendError(400, QStringLiteral("Invalid data; couldn't parse server value."));
    }
    QJsonObject result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!isValidKey(it.key()))
            throw DevBackendError(
                400, QStringLiteral("Invalid data; couldn't parse key \"%1\".").arg(it.key()));
        const QJsonValue child
            = existing.isObject() ? existing.toObject().value(it.key()) : nullValue();
        result.insert(it.key(), resolve(it.value(), child, now));
    }
    return result;
}

bool startsWith(const QStringList &path, const QStringList &prefix)
{
    return path.size() >= prefix.size() && path.mid(0, prefix.size()) == prefix;
}

} // namespace

DevBackendError::DevBackendError(int status, const QString &text)
    : std::runtime_error(text.toStdString())
    , m_status(status)
{
}

const QJsonValue &DevDatabase::tree(const QString &ns) const
{
    const auto it = m_trees.find(ns);
    return it == m_trees.end() ? nullValue() : it->second;
}

QJsonValue DevDatabase::read(const QString &ns, const QStringList &path) const
{
    return firebasejson::valueAt(tree(ns), path);
}

void DevDatabase::checkPath(const QStringList &path)
{
    for (const QString &segment : path)
        if (!isValidKey(segment))
            throw DevBackendError(400, QStringLiteral("Invalid path: \"%1\".").arg(segment));
}

DatabaseWrite DevDatabase::put(
    const QString &ns, const QStringList &path, const QJsonValue &value, qint64 nowMilliseconds)
{
    checkPath(path);
    QJsonValue &root = m_trees[ns];
    const QJsonValue resolved = firebasejson::normalized(
        resolve(value, firebasejson::valueAt(root, path), nowMilliseconds));
    firebasejson::setAt(root, path, resolved);
    return {DatabaseWrite::Kind::Put, path, resolved};
}

DatabaseWrite DevDatabase::patch(
    const QString &ns, const QStringList &path, const QJsonObject &members, qint64 nowMilliseconds)
{
    checkPath(path);
    std::vector<std::pair<QStringList, QJsonValue>> updates;
    for (auto it = members.begin(); it != members.end(); ++it) {
        const QStringList relative = firebasejson::splitPath(it.key());
        if (relative.isEmpty())
            throw DevBackendError(400, QStringLiteral("Invalid data; empty update path."));
        checkPath(relative);
        for (const auto &[other, ignored] : updates)
            if (startsWith(relative, other) || startsWith(other, relative))
                throw DevBackendError(400,
                    QStringLiteral("Invalid data; update paths overlap: "
                                   "\"%1\".")
                        .arg(it.key()));
        updates.emplace_back(relative, it.value());
    }

    // Every member is resolved before any is stored, so the update is all or nothing.
    QJsonValue &root = m_trees[ns];
    QJsonObject resolvedMembers;
    std::vector<QJsonValue> resolvedValues;
    for (const auto &[relative, value] : updates) {
        const QJsonValue resolved = firebasejson::normalized(
            resolve(value, firebasejson::valueAt(root, path + relative), nowMilliseconds));
        resolvedValues.push_back(resolved);
        resolvedMembers.insert(relative.join(u'/'), resolved);
    }
    for (size_t i = 0; i < updates.size(); ++i)
        firebasejson::setAt(root, path + updates[i].first, resolvedValues[i]);
    return {DatabaseWrite::Kind::Patch, path, resolvedMembers};
}

void DevDatabase::restore(const QString &ns, const QJsonValue &tree)
{
    m_trees[ns] = tree;
}

DatabaseWrite DevDatabase::post(
    const QString &ns, const QStringList &path, const QJsonValue &value, qint64 nowMilliseconds)
{
    return put(ns, path + QStringList {m_pushIds.next(nowMilliseconds)}, value, nowMilliseconds);
}

std::optional<std::pair<QString, QJsonObject>> DevDatabase::eventFor(const QStringList &listenPath,
    const DatabaseWrite &write, const QJsonValue &before, const QJsonValue &after)
{
    const QJsonValue oldValue = firebasejson::valueAt(before, listenPath);
    const QJsonValue newValue = firebasejson::valueAt(after, listenPath);
    if (oldValue == newValue)
        return std::nullopt;
    if (!startsWith(write.path, listenPath))
        return std::pair {QStringLiteral("put"), QJsonObject {{"path", "/"}, {"data", newValue}}};
    const QString relative = firebasejson::joinPath(write.path.mid(listenPath.size()));
    const QString name
        = write.kind == DatabaseWrite::Kind::Put ? QStringLiteral("put") : QStringLiteral("patch");
    return std::pair {name, QJsonObject {{"path", relative}, {"data", write.data}}};
}
