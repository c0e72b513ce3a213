#pragma once

#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <functional>

namespace quick_object_finder_detail {
inline QObject *findIn(QObject *object, const QString &name, QSet<QObject *> &seen)
{
    if (!object || seen.contains(object))
        return nullptr;
    seen.insert(object);
    if (object->objectName() == name)
        return object;
    QObjectList next = object->children();
    if (auto *window = qobject_cast<QQuickWindow *>(object))
        next.append(window->contentItem());
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (QQuickItem *child : item->childItems())
            next.append(child);
    for (QObject *child : next)
        if (QObject *found = findIn(child, name, seen))
            return found;
    return nullptr;
}
} // namespace quick_object_finder_detail

// The first object below root with this objectName, searched through objects and visual items
// alike: popups keep their content outside the screens' item trees, so neither tree alone finds
// every control.
inline QObject *findQuickObject(QObject *root, const QString &name)
{
    QSet<QObject *> seen;
    return quick_object_finder_detail::findIn(root, name, seen);
}

// The first visible item at or below root that matches, depth first; a hidden item hides what it
// holds, as it does from a user.
inline QQuickItem *findVisibleQuickItem(
    QQuickItem *root, const std::function<bool(QQuickItem *)> &matches)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (matches(root))
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findVisibleQuickItem(child, matches))
            return found;
    }
    return nullptr;
}
