/*
 * Keeps one JSON tree per namespace in memory and takes a write through fixed steps. put or patch
 * turns the request into a checked change, resolve computes its server values from the stored
 * tree, changedLocations works out each record before and after, and only store alters the tree.
 * writeOf and eventFor then phrase the same write for a stream listener. Nothing here locks, and
 * resolved values are final numbers, so no other store to the namespace may come between resolve
 * and store.
 */
#include "dev_database.h"

#include "platform/firebase/firebase_json_tree.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <algorithm>

namespace {

constexpr qsizetype maxKeyLength = 768;
// Writes are checked and stored a session record ("sessions/<id>") at a time.
constexpr qsizetype locationDepth = 2;

// Lives as long as the program because tree returns it by reference for a namespace that has no
// entry.
const QJsonValue &nullValue()
{
    static const QJsonValue value(QJsonValue::Null);
    return value;
}

bool isValidKey(const QString &key)
{
    static const QRegularExpression forbidden(QStringLiteral("[.$#\\[\\]/\\x00-\\x1f\\x7f]"));
    // The length limit counts UTF-8 bytes, not characters: a key of 400 "é" takes 800 bytes and is
    // refused.
    return !key.isEmpty() && key.toUtf8().size() <= maxKeyLength && !key.contains(forbidden);
}

DevBackendError tooDeep()
{
    return DevBackendError(400,
        QStringLiteral("Path specified exceeds the maximum depth that can be written (%1).")
            .arg(DevDatabase::maxDepth));
}

bool isServerValue(const QJsonObject &object)
{
    return object.contains(QLatin1String(".sv"));
}

// Refuses keys the database does not allow and values that reach deeper than it allows, depth
// being the level of value itself. Qt's parser nests no deeper than about a thousand levels,
// so the recursion is bounded.
void checkValue(const QJsonValue &value, qsizetype depth)
{
    const bool isObject = value.isObject();
    if (!isObject && !value.isArray())
        return;
    // Must come before the key check, which would refuse ".sv" for its dot. An object with other
    // keys beside ".sv" passes here too; resolve refuses it later.
    if (isObject && isServerValue(value.toObject()))
        return;
    // Only objects and arrays are stopped here. Under a path of 32 segments a plain number is
    // accepted, while an object is refused, even an empty one.
    if (depth >= DevDatabase::maxDepth)
        throw tooDeep();
    if (value.isArray()) {
        // The children's keys are their indexes, which are valid by nature, so only the depth
        // needs checking.
        for (const QJsonValue &child : value.toArray())
            checkValue(child, depth + 1);
        return;
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!isValidKey(it.key()))
            throw DevBackendError(
                400, QStringLiteral("Invalid data; couldn't parse key \"%1\".").arg(it.key()));
        checkValue(it.value(), depth + 1);
    }
}

// Replaces {".sv": "timestamp"} and {".sv": {"increment": n}} by their values; keys and depth
// were checked before.
QJsonValue resolve(const QJsonValue &value, const QJsonValue &existing, qint64 now)
{
    // An array is resolved as the object of its indexes, so [5, 6] becomes {"0": 5, "1": 6} and a
    // server value inside it looks up its old value by index.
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
    if (isServerValue(object)) {
        const QJsonValue sv = object.value(QLatin1String(".sv"));
        // A double holds whole numbers exactly up to 2^53, far beyond the present time in
        // milliseconds.
        if (object.size() == 1 && sv.toString() == QLatin1String("timestamp"))
            return static_cast<double>(now);
        // With 3 stored, an increment of 2 gives 5; where nothing or something other than a number
        // is stored, counting starts at 0 and gives 2.
        if (object.size() == 1 && sv.isObject() && sv.toObject().value("increment").isDouble())
            return (existing.isDouble() ? existing.toDouble() : 0.0)
                + sv.toObject().value("increment").toDouble();
        throw DevBackendError(400, QStringLiteral("Invalid data; couldn't parse server value."));
    }
    QJsonObject result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Walks the stored value along with the new one, so that an increment deep inside finds
        // the number at its own place.
        const QJsonValue child
            = existing.isObject() ? existing.toObject().value(it.key()) : nullValue();
        result.insert(it.key(), resolve(it.value(), child, now));
    }
    return result;
}

// Equal paths count as a match, and the empty prefix, the root, matches every path.
bool startsWith(const QStringList &path, const QStringList &prefix)
{
    return path.size() >= prefix.size() && path.mid(0, prefix.size()) == prefix;
}

} // namespace

// The text is kept as UTF-8 in what(), which text() decodes again.
DevBackendError::DevBackendError(int status, const QString &text)
    : std::runtime_error(text.toStdString())
    , m_status(status)
{
}

// Looks up with find because [] would create the namespace on a mere read. The reference points
// into the live tree, so a later store changes what it shows.
const QJsonValue &DevDatabase::tree(const QString &ns) const
{
    const auto it = m_trees.find(ns);
    return it == m_trees.end() ? nullValue() : it->second;
}

QStringList DevDatabase::namespaces() const
{
    QStringList names;
    for (const auto &[name, tree] : m_trees)
        names.append(name);
    return names;
}

QJsonValue DevDatabase::read(const QString &ns, const QStringList &path) const
{
    return firebasejson::valueAt(tree(ns), path);
}

void DevDatabase::checkPath(const QStringList &path)
{
    // Counted first, so that an overlong path is refused before its segments are examined.
    if (path.size() > maxDepth)
        throw tooDeep();
    for (const QString &segment : path)
        if (!isValidKey(segment))
            throw DevBackendError(400, QStringLiteral("Invalid path: \"%1\".").arg(segment));
}

// The value's own levels count on from the path's length. The single member repeats the change's
// path, which writeOf relies on.
DatabaseChange DevDatabase::put(const QStringList &path, const QJsonValue &value)
{
    checkPath(path);
    checkValue(value, path.size());
    return {DatabaseChange::Kind::Put, path, {{path, value}}};
}

DatabaseChange DevDatabase::patch(const QStringList &path, const QJsonObject &members)
{
    checkPath(path);
    // Checked before the loop, so that an oversized update costs no path splitting.
    if (members.size() > maxUpdateMembers)
        throw DevBackendError(400,
            QStringLiteral("Invalid data; an update may change at most %1 locations.")
                .arg(maxUpdateMembers));
    DatabaseChange change {DatabaseChange::Kind::Patch, path, {}};
    for (auto it = members.begin(); it != members.end(); ++it) {
        const QStringList relative = firebasejson::splitPath(it.key());
        if (relative.isEmpty())
            throw DevBackendError(400, QStringLiteral("Invalid data; empty update path."));
        const QStringList absolute = path + relative;
        checkPath(absolute);
        checkValue(it.value(), absolute.size());
        change.members.push_back({absolute, it.value()});
    }
    // Sorted by segments, a path that contains another follows it at once or after paths that
    // it contains too, so comparing neighbours finds every overlap.
    std::vector<const QStringList *> sorted;
    // Pointers are taken only now that the list is complete; a later push_back could move the
    // members and leave them dangling.
    for (const DatabaseMember &member : change.members)
        sorted.push_back(&member.path);
    // Compares segment by segment. As plain strings "a-b" would sort between "a" and "a/b" and
    // hide their overlap; as segments "a/b" directly follows "a".
    std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return *a < *b; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (startsWith(*sorted[i], *sorted[i - 1]))
            throw DevBackendError(400,
                QStringLiteral("Invalid data; update paths overlap: \"%1\".")
                    .arg(sorted[i]->mid(path.size()).join(u'/')));
    return change;
}

std::vector<DatabaseMember> DevDatabase::resolve(
    const QString &ns, const DatabaseChange &change, qint64 nowMilliseconds) const
{
    std::vector<DatabaseMember> resolved;
    resolved.reserve(change.members.size());
    // Every member is computed from the tree as stored before this write. The leading :: is needed
    // because this method hides the free function of the same name.
    for (const DatabaseMember &member : change.members)
        resolved.push_back({member.path,
            firebasejson::normalized(
                ::resolve(member.value, read(ns, member.path), nowMilliseconds))});
    return resolved;
}

std::vector<ChangedLocation> DevDatabase::changedLocations(
    const QString &ns, const std::vector<DatabaseMember> &members) const
{
    // Grouped by record, so that a wide update copies each record once rather than the whole
    // tree once per member.
    std::map<QStringList, std::vector<const DatabaseMember *>> byLocation;
    // "sessions/a/x" and "sessions/a/y" both fall under "sessions/a", while a path of one segment
    // or none is a location of its own.
    for (const DatabaseMember &member : members)
        byLocation[member.path.mid(0, locationDepth)].push_back(&member);
    std::vector<ChangedLocation> locations;
    for (const auto &[path, grouped] : byLocation) {
        ChangedLocation location {path, read(ns, path), {}, {}};
        // Starting from the stored value keeps whatever the write does not mention. A member at
        // the location itself has an empty remaining path and replaces the value whole.
        location.after = location.before;
        for (const DatabaseMember *member : grouped) {
            firebasejson::setAt(location.after, member->path.mid(path.size()), member->value);
            location.memberPaths.push_back(member->path);
        }
        locations.push_back(std::move(location));
    }
    return locations;
}

void DevDatabase::store(const QString &ns, const std::vector<ChangedLocation> &locations)
{
    QJsonValue &root = m_trees[ns];
    const bool allRecords = std::all_of(locations.begin(), locations.end(),
        [](const ChangedLocation &location) { return location.path.size() == locationDepth; });
    // The bulk way below needs a list name and a record key in every path, which shallower
    // locations lack; for a single location it would save nothing.
    if (locations.size() == 1 || !allRecords) {
        for (const ChangedLocation &location : locations)
            firebasejson::setAt(root, location.path, location.after);
        return;
    }
    // Many records at once (a guest's part in a thousand of them, say): each list of records is
    // taken out of the tree, so that it is not shared and changes in place, and put back once.
    // Storing record by record would copy the whole list once per record.
    std::map<QString, std::vector<const ChangedLocation *>> byList;
    for (const ChangedLocation &location : locations)
        byList[location.path.first()].push_back(&location);
    QJsonObject top = root.toObject();
    // Until root lets go, top shares its data with it, and the first take would copy that data.
    root = QJsonValue();
    for (const auto &[name, changed] : byList) {
        QJsonObject list = top.take(name).toObject();
        for (const ChangedLocation *location : changed) {
            // Null means deletion, so the key goes rather than holding a null; a list left empty
            // is then not put back either.
            if (location->after.isNull())
                list.remove(location->path.last());
            else
                list.insert(location->path.last(), location->after);
        }
        if (!list.isEmpty())
            top.insert(name, list);
    }
    // A tree emptied this way becomes null, but its namespace keeps its entry and is still listed
    // by namespaces.
    root = top.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(top);
}

DatabaseWrite DevDatabase::writeOf(
    const DatabaseChange &change, const std::vector<DatabaseMember> &resolved)
{
    if (change.kind == DatabaseChange::Kind::Put)
        return {change.kind, change.path, resolved.front().value};
    QJsonObject members;
    // Keys are relative to the patch: one at "sessions/a" that stores "sessions/a/x/y" yields the
    // key "x/y".
    for (const DatabaseMember &member : resolved)
        members.insert(member.path.mid(change.path.size()).join(u'/'), member.value);
    return {change.kind, change.path, members};
}

// Both before and after are whole trees, seen from the root, since listenPath is looked up in
// each.
std::optional<std::pair<QString, QJsonObject>> DevDatabase::eventFor(const QStringList &listenPath,
    const DatabaseWrite &write, const QJsonValue &before, const QJsonValue &after)
{
    const QJsonValue oldValue = firebasejson::valueAt(before, listenPath);
    const QJsonValue newValue = firebasejson::valueAt(after, listenPath);
    // Writing the value already stored, or writing somewhere that leaves the listener's value
    // alone, sends nothing.
    if (oldValue == newValue)
        return std::nullopt;
    // The write began above the listener, so its path and data do not fit the listener's view. For
    // a patch at "sessions/a", a listener at "sessions/a/state" gets its whole new value as a put
    // at "/".
    if (!startsWith(write.path, listenPath))
        return std::pair {QStringLiteral("put"), QJsonObject {{"path", "/"}, {"data", newValue}}};
    const QString relative = firebasejson::joinPath(write.path.mid(listenPath.size()));
    const QString name
        = write.kind == DatabaseChange::Kind::Put ? QStringLiteral("put") : QStringLiteral("patch");
    return std::pair {name, QJsonObject {{"path", relative}, {"data", write.data}}};
}
