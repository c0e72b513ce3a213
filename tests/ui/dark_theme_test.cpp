/*
 * Drives the real application window in the dark theme and compares the colours of live QML items
 * with the values from TaviloTheme::dark(). The single test first visits the host setup screen for
 * the switch and the drop-down list, then opens a save dialog over the same window. Popups are
 * closed with Escape, and the save task must end once its dialog is dismissed.
 */
#include "fakes/quick_driver.h"
#include "fakes/task_waiter.h"
#include "main/app_entry.h"
#include "platform/dialogs/quick_file_dialogs.h"
#include "theme/tavilo_theme.h"

#include <QColor>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <functional>
#include <gtest/gtest.h>

namespace {

// With TAVILO_SCREENSHOTS set, the window as it is now.
void saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QString folder = qEnvironmentVariable("TAVILO_SCREENSHOTS");
    // Without the variable the function returns before the wait, so ordinary runs do not spend 400
    // ms on each picture.
    if (folder.isEmpty())
        return;
    QTest::qWait(400);
    window->grabWindow().save(folder + "/" + name + ".png");
}

// The controls and Qt Quick's own dialogs that stayed light in the dark theme.
TEST(DarkTheme, DressesTheDropDownTheSwitchAndQtQuicksDialogs)
{
    QQmlApplicationEngine engine;
    QQuickWindow *window = startApplication(engine);
    ASSERT_NE(window, nullptr);
    window->resize(1000, 900);
    window->show();
    QuickDriver driver(window);
    ASSERT_NE(driver.waitFor("landingScreen"), nullptr);
    driver.evaluate("setDarkMode(true)");
    const ThemeValues dark = TaviloTheme::dark();
    // The theme's colours glide to the dark ones first.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return driver.evaluate("Theme.colors.surface").value<QColor>() == dark.surface; }));
    const QColor primary = dark.primary;
    const QColor titleText = dark.titleText;
    const QColor card = dark.cardColor;
    const QColor surface = dark.surface;

    driver.evaluate("navigator.push('qrc:/TaviloShare/screens/HostSetupScreen.qml', {mode: 0})");
    ASSERT_TRUE(driver.click("passwordSwitch"));
    QQuickItem *track = driver.waitFor("switchTrack");
    ASSERT_NE(track, nullptr);
    // The track is polled for up to 3 seconds, since its colour need not be final right after the
    // click.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return track->property("color").value<QColor>() == primary; }, 3000));

    ASSERT_TRUE(driver.click("lifetimeBox"));
    QQuickItem *row = driver.waitFor("comboRow0");
    ASSERT_NE(row, nullptr);
    // value() gives null when the property is missing or holds no item, so both pointers are
    // checked together before either is used.
    QQuickItem *rowText = row->property("contentItem").value<QQuickItem *>();
    QQuickItem *rowBackground = row->property("background").value<QQuickItem *>();
    ASSERT_TRUE(rowText && rowBackground);
    EXPECT_EQ(rowText->property("color").value<QColor>(), titleText);
    EXPECT_EQ(rowBackground->property("color").value<QColor>(), card);
    saveScreenshot(window, "setup-dark-lifetimes");
    QTest::keyClick(window, Qt::Key_Escape);

    QuickFileDialogs dialogs(engine, window);
    // The task stays pending while the checks look into its open dialog; the last check of the
    // test waits for it to finish.
    auto saved = startTask(dialogs.saveFile("Save notes.txt", "notes.txt"));
    QQuickItem *title = driver.waitFor("dialogTitleBarLabel");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("color").value<QColor>(), titleText);
    QQuickItem *list = driver.waitFor("fileDialogListView");
    ASSERT_NE(list, nullptr);
    QQuickItem *popupItem = list->parentItem();
    // The surface colour belongs to the popup around the list, so the walk climbs until the class
    // matches, or ends at null above the root item.
    while (popupItem && !popupItem->inherits("QQuickPopupItem"))
        popupItem = popupItem->parentItem();
    ASSERT_NE(popupItem, nullptr);
    QQuickItem *background = popupItem->property("background").value<QQuickItem *>();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->property("color").value<QColor>(), surface);
    // The path bar's box, white whatever the palette, takes the theme's field colour.
    QQuickItem *pathBar = nullptr;
    // A std::function lets the lambda call itself. Matching part of the class name tolerates a
    // prefix or suffix around it, and the last match in the walk is the one kept.
    std::function<void(QQuickItem *)> search = [&](QQuickItem *item) {
        if (QByteArray(item->metaObject()->className()).contains("FolderBreadcrumbBar"))
            pathBar = item;
        for (QQuickItem *child : item->childItems())
            search(child);
    };
    search(popupItem);
    ASSERT_NE(pathBar, nullptr);
    QQuickItem *pathBox = pathBar->property("background").value<QQuickItem *>();
    ASSERT_NE(pathBox, nullptr);
    EXPECT_EQ(pathBox->property("color").value<QColor>(), card);
    saveScreenshot(window, "save-dialog-dark");
    QTest::keyClick(window, Qt::Key_Escape);
    // Escape has to end the coroutine as well as hide the dialog; a task left suspended would keep
    // done false until the 10 seconds run out.
    EXPECT_TRUE(waitUntil([&] { return saved->done; }, std::chrono::seconds(10)));
}

} // namespace
