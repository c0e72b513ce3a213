#pragma once

#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

// Finds and presses the controls of a loaded view the way a user does.
class QuickDriver
{
public:
    explicit QuickDriver(QQuickWindow *window)
        : m_window(window)
    {
    }

    // The visible item with this object name, or null.
    QQuickItem *find(const QString &name) const
    {
        return findIn(m_window->contentItem()->parentItem() ? m_window->contentItem()->parentItem()
                                                            : m_window->contentItem(),
            name);
    }

    QQuickItem *waitFor(const QString &name, int timeoutMs = 10000) const
    {
        QQuickItem *item = nullptr;
        // A missing item is the null result; callers assert on it.
        (void)QTest::qWaitFor([&] { return (item = find(name)) != nullptr; }, timeoutMs);
        return item;
    }

    // A mouse click at the item's centre; a disabled item ignores it.
    bool click(const QString &name) const
    {
        QQuickItem *item = waitFor(name);
        if (!item)
            return false;
        // A screen still sliding in would take the click at its final place too late.
        (void)QTest::qWaitFor([&] { return !evaluate("navigator.busy").toBool(); });
        QTest::qWait(50);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseMove(m_window, centre.toPoint());
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint(), clickHoldMs);
        return true;
    }

    // Runs a script in the root's scope, e.g. to open a screen.
    QVariant evaluate(const QString &script) const
    {
        QQmlExpression expression(qmlContext(m_window), m_window, script);
        const QVariant result = expression.evaluate();
        if (expression.hasError())
            ADD_FAILURE() << expression.error().toString().toStdString();
        return result;
    }

private:
    // Clicks spaced like a user's are never taken for a double click.
    static constexpr int clickHoldMs = 20;

    static QQuickItem *findIn(QQuickItem *item, const QString &name)
    {
        if (!item || !item->isVisible())
            return nullptr;
        if (item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findIn(child, name))
                return found;
        }
        return nullptr;
    }

    QQuickWindow *m_window;
};
