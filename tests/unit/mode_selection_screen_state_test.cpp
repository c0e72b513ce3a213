#include "screens/mode_selection_screen_state.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

struct OpenCase
{
    ShareAction action;
    ShareMode mode;
};

class ModeSelectionOpen : public ::testing::TestWithParam<OpenCase>
{
};

TEST_P(ModeSelectionOpen, OpensTheActionsScreenWithTheChosenMode)
{
    ModeSelectionScreenState state;
    state.setAction(GetParam().action);
    QSignalSpy requested(&state, &ModeSelectionScreenState::openRequested);

    state.open(GetParam().mode);

    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.at(0).at(0).value<ShareAction>(), GetParam().action);
    EXPECT_EQ(requested.at(0).at(1).value<ShareMode>(), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Cards, ModeSelectionOpen,
    ::testing::Values(OpenCase {ShareAction::Host, ShareMode::Lan},
        OpenCase {ShareAction::Host, ShareMode::Internet},
        OpenCase {ShareAction::Access, ShareMode::Lan},
        OpenCase {ShareAction::Access, ShareMode::Internet}));

TEST(ModeSelectionScreenState, HeadingAndSublineFollowTheAction)
{
    ModeSelectionScreenState state;
    QSignalSpy changed(&state, &ModeSelectionScreenState::actionChanged);

    state.setAction(ShareAction::Access);
    EXPECT_EQ(state.heading(), "How do you want to connect?");
    EXPECT_EQ(state.subline(), "Choose the same connection type used by the host.");

    state.setAction(ShareAction::Host);
    EXPECT_EQ(state.heading(), "Where should this share be available?");
    EXPECT_EQ(state.subline(), "Choose LAN for nearby devices or Internet for anywhere.");
    EXPECT_EQ(changed.count(), 2);
}

TEST(ModeSelectionScreenState, BackEntryClosesTheMenuAndThenTheScreen)
{
    ModeSelectionScreenState state;
    state.setMenuOpen(true);
    std::optional<bool> menuOpenWhenClosing;
    QObject::connect(&state, &ModeSelectionScreenState::closeRequested,
        [&] { menuOpenWhenClosing = state.menuOpen(); });

    state.backToLanding();

    ASSERT_TRUE(menuOpenWhenClosing.has_value());
    EXPECT_FALSE(*menuOpenWhenClosing);
}

} // namespace
