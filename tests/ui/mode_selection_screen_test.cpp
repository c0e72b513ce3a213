/*
 * Checks the mode selection screen as the middle step between the landing screen and the host or
 * access screen. The stack depth tells the position: 1 for landing, 2 for mode selection, 3 for
 * the screen a card opens. Every test enters from the landing screen, because the button pressed
 * there decides the heading and which screen the cards lead to.
 */
#include "shell_ui_support.h"

namespace {

class ModeSelectionScreen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ui.exposed);
        ui.openLanding();
        ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));
    }

    ShellUi ui;
};

TEST_F(ModeSelectionScreen, CardsOpenTheActionsScreenWithTheirModeAndBackReturnsHere)
{
    struct CardCase
    {
        const char *action;
        const char *card;
        const char *screen;
        int mode;
        const char *heading;
    };
    const CardCase cases[] = {
        {"hostButton", "lanModeButton", "hostSetupScreen", 0,
            "Where should this share be available?"},
        {"hostButton", "internetModeButton", "hostSetupScreen", 1,
            "Where should this share be available?"},
        {"accessButton", "lanModeButton", "accessScreen", 0, "How do you want to connect?"},
        {"accessButton", "internetModeButton", "accessScreen", 1, "How do you want to connect?"},
    };
    // Each round pops back to depth 1, where the next one finds its action button.
    for (const CardCase &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.card);
        ASSERT_TRUE(ui.click(c.action));
        ASSERT_TRUE(ui.waitForScreen("modeSelectionScreen", 2));
        EXPECT_EQ(ui.find("modeHeading")->property("text").toString(), c.heading);

        ASSERT_TRUE(ui.click(c.card));
        ASSERT_TRUE(ui.waitForScreen(c.screen, 3));
        // The card hands its choice on as a number: 0 from the LAN card, 1 from the internet card.
        EXPECT_EQ(ui.currentScreen()->property("mode").toInt(), c.mode);

        // Going back from the opened screen returns to the mode selection, not further.
        ui.evaluate("navigator.pop()");
        ASSERT_TRUE(ui.waitForScreen("modeSelectionScreen", 2));
        ui.evaluate("navigator.pop()");
        ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));
    }
}

TEST_F(ModeSelectionScreen, BackEntryLeavesThePanelAndTheScreenInOnePress)
{
    ASSERT_TRUE(ui.click("accessButton"));
    ASSERT_TRUE(ui.waitForScreen("modeSelectionScreen", 2));
    ASSERT_TRUE(ui.click("modeMenuButton"));
    ASSERT_TRUE(ui.waitForPanel("modeMenu", true));

    ASSERT_TRUE(ui.click("backToLandingButton"));
    ASSERT_TRUE(ui.waitForScreen("landingScreen", 1));
    // Leaving the screen destroys it with its menu, so the lookup finds nothing rather than a
    // closed panel.
    EXPECT_EQ(ui.find("modeMenu"), nullptr);
    EXPECT_TRUE(ui.waitForPanel("appMenu", false));
    // The landing screen answers at once, with no panel in the way.
    ASSERT_TRUE(ui.click("hostButton"));
    EXPECT_TRUE(ui.waitForScreen("modeSelectionScreen", 2));
}

} // namespace
