/*
 * Drives the landing screen of the real application through ShellUi, clicking controls by
 * objectName and reading QML properties back. Each test starts from the state SetUp leaves: window
 * exposed, landing screen alone on the stack, menu closed. Clicks return before animations end, so
 * a step that depends on a screen, panel or dialog first waits for it to settle. The tests cover
 * the menu's entries and dialogs, the dark mode switch, and how the layout answers to the window's
 * size.
 */
#include "shell_ui_support.h"
#include "theme/theme.h"

namespace {

class LandingScreen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs against a missing window.
        ASSERT_TRUE(ui.exposed);
        ui.openLanding();
        ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));
    }

    // Stays void because ASSERT_TRUE returns without a value when it fails.
    void openMenu(const char *button, const char *panel)
    {
        ASSERT_TRUE(ui.click(button));
        ASSERT_TRUE(ui.waitForPanel(panel, true));
    }

    Theme *theme()
    {
        // Asks the engine for the instance its QML uses, so a change made by a click can be read
        // here.
        return ui.engine.singletonInstance<Theme *>(qmlTypeId("TaviloShare", 1, 0, "Theme"));
    }

    ShellUi ui;
};

TEST_F(LandingScreen, DownloadsEntryClosesTheMenuAndBackReturnsToTheLandingScreen)
{
    openMenu("menuButton", "appMenu");
    ASSERT_TRUE(ui.click("downloadsButton"));
    ASSERT_TRUE(ui.waitForScreen("downloadsScreen", 2));
    EXPECT_TRUE(ui.waitForPanel("appMenu", false));

    ASSERT_TRUE(ui.click("downloadsBackButton"));
    ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));
    EXPECT_TRUE(ui.waitForPanel("appMenu", false));
}

TEST_F(LandingScreen, HowToAndAboutCloseTheMenuAndReturnToTheLandingScreen)
{
    struct DialogCase
    {
        const char *entry;
        const char *dialog;
        const char *closeButton;
    };
    const DialogCase cases[] = {
        {"howToButton", "howToDialog", "howToCloseButton"},
        {"aboutButton", "aboutDialog", "aboutCloseButton"},
    };
    // Each round ends on the landing screen with the menu closed, which the next round's openMenu
    // needs.
    for (const DialogCase &c : cases) {
        SCOPED_TRACE(c.entry);
        openMenu("menuButton", "appMenu");
        ASSERT_TRUE(ui.click(c.entry));
        ASSERT_TRUE(ui.waitForPopup(c.dialog, true));
        EXPECT_TRUE(ui.waitForPanel("appMenu", false));

        ASSERT_TRUE(ui.click(c.closeButton));
        ASSERT_TRUE(ui.waitForPopup(c.dialog, false));
        // The dialog is a popup over the screen, not a page on the stack, so the screen's name
        // must not have changed.
        EXPECT_EQ(ui.currentName(), "landingScreen");
        EXPECT_TRUE(ui.waitForPanel("appMenu", false));
    }
}

TEST_F(LandingScreen, HowToShowsTheStepsOfBothActions)
{
    openMenu("menuButton", "appMenu");
    ASSERT_TRUE(ui.click("howToButton"));
    ASSERT_TRUE(ui.waitForPopup("howToDialog", true));
    const QStringList lines = ui.find("howToText")->property("text").toString().split('\n');
    // Two blocks of six lines with a blank between: heading at 0, text at 1 to 5, blank at 6,
    // second heading at 7, text at 8 to 12.
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines.first(), "HOST A SHARE");
    EXPECT_EQ(lines.at(6), "");
    EXPECT_EQ(lines.at(7), "ACCESS A SHARE");
}

TEST_F(LandingScreen, AboutBoxLeadsToTheLicencesOfTheComponents)
{
    openMenu("menuButton", "appMenu");
    ASSERT_TRUE(ui.click("aboutButton"));
    ASSERT_TRUE(ui.waitForPopup("aboutDialog", true));
    // Paragraphs are parted by a blank line, so three such breaks give four parts.
    EXPECT_EQ(ui.find("aboutText")->property("text").toString().split("\n\n").size(), 4);

    ASSERT_TRUE(ui.click("viewLicencesButton"));
    ASSERT_TRUE(ui.waitForPopup("licencesDialog", true));
    EXPECT_EQ(ui.find("licenceList")->property("count").toInt(), 8);
    ASSERT_TRUE(ui.click("licencesCloseButton"));
    ASSERT_TRUE(ui.waitForPopup("licencesDialog", false));
    // The licences open over the about box, and closing them must uncover it still open.
    EXPECT_TRUE(ui.find("aboutDialog")->property("opened").toBool());
}

TEST_F(LandingScreen, DarkModeSwitchActsAtOnceKeepsTheMenuOpenAndReachesEveryMenu)
{
    openMenu("menuButton", "appMenu");
    // Kept to the end of the test: the landing screen stays on the stack under the mode selection,
    // so its toggle lives on and can be read again there.
    QObject *toggle = ui.find("darkModeToggle");
    EXPECT_FALSE(toggle->property("checked").toBool());
    EXPECT_TRUE(ui.find("darkModeIcon")->property("source").toString().endsWith("sun.svg"));

    ASSERT_TRUE(ui.click("darkModeToggle"));
    EXPECT_TRUE(theme()->dark());
    EXPECT_TRUE(toggle->property("checked").toBool());
    EXPECT_TRUE(ui.find("darkModeIcon")->property("source").toString().endsWith("moon.svg"));
    // A menu that wrongly began to close would still count as open right after the click; the
    // pause gives it time to do so.
    QTest::qWait(400);
    EXPECT_TRUE(ui.find("appMenu")->property("opened").toBool());

    // Close the menu by pressing beside it, then see the mode selection's menu agree.
    QTest::mouseClick(
        ui.window, Qt::LeftButton, {}, QPoint(ui.window->width() - 20, ui.window->height() / 2));
    ASSERT_TRUE(ui.waitForPanel("appMenu", false));
    ASSERT_TRUE(ui.click("hostButton"));
    ASSERT_TRUE(ui.waitForScreen("modeSelectionScreen", 2));
    openMenu("modeMenuButton", "modeMenu");
    QObject *modeToggle = ui.find("modeDarkModeToggle");
    EXPECT_TRUE(modeToggle->property("checked").toBool());

    ASSERT_TRUE(ui.click("modeDarkModeToggle"));
    EXPECT_FALSE(theme()->dark());
    EXPECT_FALSE(modeToggle->property("checked").toBool());
    EXPECT_FALSE(toggle->property("checked").toBool());
    // The dark flag flips at once, but the window's colour gets to white through a transition, so
    // it is polled.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return ui.window->color() == QColor(Qt::white); }, ShellUi::waitMs));
}

TEST_F(LandingScreen, SideMarginNarrowsBelow420AndChoicesStayWithin420)
{
    struct WidthCase
    {
        int windowWidth;
        int buttonWidth;
    };
    // Below 420 the button is 48 narrower than the window, from 420 on 80 narrower, and never
    // wider than 420: 419 gives 371, 420 gives 340, and 1280 would give 1200 but is held at 420.
    const WidthCase cases[] = {{360, 360 - 48}, {419, 419 - 48}, {420, 420 - 80}, {1280, 420}};
    for (const WidthCase &c : cases) {
        SCOPED_TRACE(c.windowWidth);
        ui.window->resize(c.windowWidth, 720);
        // The layout follows the resize later, so the width is polled; the second button is read
        // once the first has settled.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return int(ui.findItem("hostButton")->width()) == c.buttonWidth; }, 2000));
        EXPECT_EQ(int(ui.findItem("accessButton")->width()), c.buttonWidth);
    }
}

TEST_F(LandingScreen, ContentScrollsWhenTheWindowIsTooLow)
{
    ui.window->resize(360, 240);
    QTest::qWait(100);
    QQuickItem *scroller = ui.findItem("landingContent");
    ASSERT_NE(scroller, nullptr);
    // Content taller than the item that shows it is what makes scrolling possible.
    EXPECT_GT(scroller->property("contentHeight").toReal(), scroller->height());
}

} // namespace
