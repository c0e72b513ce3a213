/*
 * Starts the application in its own engine, shows its window and gives the UI tests one way to act
 * on it and wait for it. Controls are looked up by objectName from the window down, and clicks are
 * real mouse events at their centre. The wait helpers poll while events run, and return false on a
 * timeout instead of failing the test themselves. Check exposed before anything else, because the
 * helpers use window without testing it.
 */
#pragma once

#include "main/app_entry.h"
#include "support/quick_object_finder.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

// The real application root, shown offscreen, with helpers to find controls by objectName and
// press them the way a user does.
class ShellUi
{
public:
    static constexpr int waitMs = 5000;
    static constexpr int pressMs = 50;

    ShellUi()
    {
        // Without a window exposed stays false, which the fixtures assert before they call any
        // helper.
        window = startApplication(engine);
        if (!window)
            return;
        window->show();
        exposed = QTest::qWaitForWindowExposed(window);
    }

    QQuickItem *navigator() const { return window->property("navigator").value<QQuickItem *>(); }
    QQuickItem *currentScreen() const
    {
        return navigator()->property("currentItem").value<QQuickItem *>();
    }
    int depth() const { return navigator()->property("depth").toInt(); }
    QString currentName() const
    {
        QQuickItem *screen = currentScreen();
        return screen ? screen->objectName() : QString();
    }

    // Skips the splash: the landing screen becomes the only screen at once.
    void openLanding()
    {
        // The setDarkMode on the right is looked up in the window, so the screen receives the
        // root's own function.
        evaluate("navigator.replace(null, 'qrc:/TaviloShare/screens/LandingScreen.qml', "
                 "{ setDarkMode: setDarkMode }, StackView.Immediate)");
    }

    QVariant evaluate(const QString &script)
    {
        // The window is both context and scope, so scripts can name its properties, such as
        // navigator, directly.
        QQmlExpression expression(qmlContext(window), window, script);
        const QVariant result = expression.evaluate();
        if (expression.hasError())
            ADD_FAILURE() << expression.error().toString().toStdString();
        return result;
    }

    QObject *find(const QString &name) const { return findQuickObject(window, name); }
    QQuickItem *findItem(const QString &name) const
    {
        // Also null for an object that is not an item, such as a popup.
        return qobject_cast<QQuickItem *>(find(name));
    }

    bool click(const QString &name)
    {
        QQuickItem *item = findItem(name);
        if (!item || !item->isVisible() || item->width() <= 0) {
            ADD_FAILURE() << "no visible control " << name.toStdString();
            return false;
        }
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        // Press and release apart, as a hand does: panels tell a tap from a drag by time.
        QTest::mousePress(window, Qt::LeftButton, {}, centre.toPoint());
        QTest::mouseRelease(window, Qt::LeftButton, {}, centre.toPoint(), pressMs);
        return true;
    }

    // Waits until a transition or animation has brought the stack to rest.
    bool waitForScreen(const QString &name, int expectedDepth)
    {
        return QTest::qWaitFor(
            [&] {
                return currentName() == name && depth() == expectedDepth
                    && !navigator()->property("busy").toBool();
            },
            waitMs);
    }
    // A panel that does not exist counts as closed, never as open. One halfway, at position 0.5,
    // is neither, so both waits last until the slide has ended.
    bool waitForPanel(const QString &name, bool open)
    {
        return QTest::qWaitFor(
            [&] {
                QObject *panel = find(name);
                if (!panel)
                    return !open;
                const qreal position = panel->property("position").toReal();
                return open ? position >= 1.0 && panel->property("opened").toBool()
                            : position <= 0.0 && !panel->property("visible").toBool();
            },
            waitMs);
    }
    // Opening waits for "opened", which turns true once the enter transition is over; closing
    // waits for "visible" to turn false, since "opened" drops as soon as the exit begins. A
    // missing popup satisfies neither, unlike a missing panel.
    bool waitForPopup(const QString &name, bool opened)
    {
        return QTest::qWaitFor(
            [&] {
                QObject *popup = find(name);
                return popup && popup->property(opened ? "opened" : "visible").toBool() == opened;
            },
            waitMs);
    }

    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    bool exposed = false;
};
