/*
 * Applies stream events to a cached copy of the watched value and derives the outgoing events by
 * comparing the cache before and after. Nothing is taken from the incoming event directly, so one
 * that leaves the cache unchanged yields no child events. The same object must live across
 * reconnects, since its cache is what a new snapshot is compared with.
 */
#include "platform/firebase/firebase_event_folder.h"

#include "platform/firebase/firebase_json_tree.h"

#include <QJsonObject>
#include <set>

namespace {

// Null, plain values and arrays count as having no children, so replacing 5 by {"a":1} reports a
// as added.
QJsonObject childrenOf(const QJsonValue &value)
{
    return value.isObject() ? value.toObject() : QJsonObject {};
}

std::vector<ChildEvent> diffChildren(const QJsonValue &before, const QJsonValue &after)
{
    const QJsonObject oldChildren = childrenOf(before);
    const QJsonObject newChildren = childrenOf(after);
    // The set visits a key found on both sides once, in sorted order. From {"a":1,"b":2} to
    // {"b":3,"c":4} this gives a removed with 1, b changed to 3 and c added with 4.
    std::set<QString> keys;
    for (const QString &key : oldChildren.keys())
        keys.insert(key);
    for (const QString &key : newChildren.keys())
        keys.insert(key);

    std::vector<ChildEvent> events;
    for (const QString &key : keys) {
        const bool hadIt = oldChildren.contains(key);
        const bool hasIt = newChildren.contains(key);
        if (hadIt && !hasIt)
            events.push_back({ChildEventKind::Removed, key, oldChildren.value(key)});
        else if (!hadIt && hasIt)
            events.push_back({ChildEventKind::Added, key, newChildren.value(key)});
        else if (oldChildren.value(key) != newChildren.value(key))
            events.push_back({ChildEventKind::Changed, key, newChildren.value(key)});
    }
    return events;
}

} // namespace

FoldedEvents EventFolder::apply(const QString &eventName, const QJsonValue &data)
{
    const bool isPut = eventName == QLatin1String("put");
    if (!isPut && eventName != QLatin1String("patch"))
        return {};
    const QJsonObject event = data.toObject();
    const QStringList base = firebasejson::splitPath(event.value(QLatin1String("path")).toString());
    const QJsonValue payload = event.value(QLatin1String("data"));

    const QJsonValue before = m_cache;
    if (isPut) {
        firebasejson::setAt(m_cache, base, payload);
    } else {
        const QJsonObject members = payload.toObject();
        // Keys may be paths: base /x with key "a/b" sets x/a/b and leaves the other members alone.
        for (auto it = members.begin(); it != members.end(); ++it)
            firebasejson::setAt(m_cache, base + firebasejson::splitPath(it.key()), it.value());
    }

    FoldedEvents folded;
    // The flag lets a first snapshot of null through; it equals the initial cache and would
    // otherwise go unreported.
    if (!m_reportedValue || before != m_cache)
        folded.value = m_cache;
    m_reportedValue = true;
    folded.children = diffChildren(before, m_cache);
    return folded;
}
