/*
 * Starts the application root in an engine of its own for each test and checks its initial state
 * and the switch between light and dark. The switch is made on the window, as QML would, and the
 * effect is read from the Theme singleton and from the window's colour.
 */
#include <QColor>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "main/app_entry.h"
#include "theme/theme.h"

#include <gtest/gtest.h>

namespace {

Theme *themeSingleton(QQmlEngine &engine)
{
    return engine.singletonInstance<Theme *>(qmlTypeId("TaviloShare", 1, 0, "Theme"));
}

TEST(Root, HasItsTitleAndStartsLight)
{
    QQmlApplicationEngine engine;
    QQuickWindow *window = startApplication(engine);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Tavilo Share");
    EXPECT_FALSE(window->property("appState").value<QObject *>()->property("darkMode").toBool());
    EXPECT_EQ(window->color(), QColor(Qt::white));
    EXPECT_EQ(QLocale().name(), "en_US");
}

TEST(Root, DarkModeSetterSwitchesTheThemeWithATransition)
{
    QQmlApplicationEngine engine;
    QQuickWindow *window = startApplication(engine);
    ASSERT_NE(window, nullptr);
    Theme *theme = themeSingleton(engine);
    ASSERT_NE(theme, nullptr);

    // The function is defined in QML, so it is called by name and takes its argument as a
    // QVariant.
    QMetaObject::invokeMethod(window, "setDarkMode", Q_ARG(QVariant, true));
    EXPECT_TRUE(theme->dark());
    // The colour moves over 200 ms rather than jumping.
    EXPECT_NE(theme->colors().pageBackground, QColor(0x071A3D));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return theme->colors().pageBackground == QColor(0x071A3D); },
        2000));
    EXPECT_EQ(theme->colors().displayText, QColor(Qt::white));
    // The window's colour is polled on its own, since it may settle later than the theme's.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->color() == QColor(0x071A3D); }, 2000));

    QMetaObject::invokeMethod(window, "setDarkMode", Q_ARG(QVariant, false));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return theme->colors().pageBackground == QColor(Qt::white); },
        2000));
}

} // namespace
