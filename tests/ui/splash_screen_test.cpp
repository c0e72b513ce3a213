#include "shell_ui_support.h"

#include <QElapsedTimer>
#include <QPointer>

namespace {

TEST(SplashScreen, ShowsTheLogoThenFadesIntoTheLandingScreen)
{
    QElapsedTimer clock;
    clock.start();
    ShellUi ui;
    ASSERT_TRUE(ui.exposed);
    EXPECT_EQ(ui.currentName(), "splashScreen");
    QQuickItem *logo = ui.findItem("splashLogo");
    ASSERT_NE(logo, nullptr);
    EXPECT_TRUE(logo->isVisible());
    EXPECT_EQ(logo->property("status").toInt(), 1); // Image.Ready: the asset is in the build

    // The landing screen takes over after 2500 ms and fades in over 450 ms.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ui.currentName() == "landingScreen"; }, ShellUi::waitMs));
    EXPECT_GE(clock.elapsed(), 2500);
    QQuickItem *landing = ui.currentScreen();
    EXPECT_LT(landing->opacity(), 1.0);
    ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));
    EXPECT_DOUBLE_EQ(landing->opacity(), 1.0);
    // The splash is gone, not kept underneath.
    EXPECT_EQ(ui.find("splashLogo"), nullptr);
}

TEST(SplashScreen, TheLandingScreenItHandsOverToStillWorksOnceTheSplashIsDestroyed)
{
    ShellUi ui;
    ASSERT_TRUE(ui.exposed);
    const QPointer<QQuickItem> splash = ui.currentScreen();
    ASSERT_NE(splash, nullptr);
    // Whatever the splash created in its own QML context stops reacting when that context goes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return splash.isNull(); }, ShellUi::waitMs));
    ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));

    ASSERT_TRUE(ui.click("hostButton"));
    EXPECT_TRUE(ui.waitForScreen("modeSelectionScreen", 2));
}

} // namespace
