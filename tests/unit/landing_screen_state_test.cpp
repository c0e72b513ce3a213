/*
 * Checks the signals the landing screen's state sends when the user picks something. Menu entries
 * share one parameterized test that watches the state from inside the signal, while the dark mode
 * and mode selection tests record signals with a spy and compare count, order and arguments
 * afterwards.
 */
#include "screens/landing_screen_state.h"

#include <QSignalSpy>
#include <functional>
#include <gtest/gtest.h>

namespace {

struct MenuTarget
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    std::function<void(LandingScreenState &)> choose;
    // The signal that choose is expected to send.
    void (LandingScreenState::*opened)();
};

class LandingMenuEntry : public ::testing::TestWithParam<MenuTarget>
{
};

TEST_P(LandingMenuEntry, ClosesTheMenuBeforeOpeningItsTarget)
{
    LandingScreenState state;
    state.setMenuOpen(true);
    // Stays empty if the signal never comes, which keeps that apart from a menu seen closed.
    std::optional<bool> menuOpenWhenOpened;
    int openedCount = 0;
    // The slot runs directly inside the emission, so it sees the menu as it is at that moment.
    // Reading it after choose returns could not tell whether the menu closed before or after the
    // signal.
    QObject::connect(&state, GetParam().opened, [&] {
        menuOpenWhenOpened = state.menuOpen();
        ++openedCount;
    });

    GetParam().choose(state);

    EXPECT_EQ(openedCount, 1);
    ASSERT_TRUE(menuOpenWhenOpened.has_value());
    EXPECT_FALSE(*menuOpenWhenOpened);
}

INSTANTIATE_TEST_SUITE_P(Entries, LandingMenuEntry,
    ::testing::Values(MenuTarget {"Downloads", [](LandingScreenState &s) { s.openDownloads(); },
                          &LandingScreenState::downloadsRequested},
        MenuTarget {"HowTo", [](LandingScreenState &s) { s.showHowTo(); },
            &LandingScreenState::howToRequested},
        MenuTarget {"About", [](LandingScreenState &s) { s.showAbout(); },
            &LandingScreenState::aboutRequested}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LandingScreenState, DarkModeSwitchKeepsTheMenuOpenAndPassesTheValueOn)
{
    LandingScreenState state;
    state.setMenuOpen(true);
    QSignalSpy requested(&state, &LandingScreenState::darkModeRequested);

    // Switching back must be reported too, so two calls give two signals, true and then false.
    state.setDarkMode(true);
    state.setDarkMode(false);

    EXPECT_TRUE(state.menuOpen());
    ASSERT_EQ(requested.count(), 2);
    EXPECT_TRUE(requested.at(0).at(0).toBool());
    EXPECT_FALSE(requested.at(1).at(0).toBool());
}

TEST(LandingScreenState, ChoosingAnActionOpensModeSelectionWithIt)
{
    LandingScreenState state;
    QSignalSpy requested(&state, &LandingScreenState::modeSelectionRequested);

    // Two different actions in a row show that the argument follows the call and is not a fixed
    // value.
    state.chooseMode(ShareAction::Access);
    state.chooseMode(ShareAction::Host);

    ASSERT_EQ(requested.count(), 2);
    EXPECT_EQ(requested.at(0).at(0).value<ShareAction>(), ShareAction::Access);
    EXPECT_EQ(requested.at(1).at(0).value<ShareAction>(), ShareAction::Host);
}

} // namespace
