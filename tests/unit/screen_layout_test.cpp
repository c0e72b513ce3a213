#include "screens/screen_layout.h"

#include <gtest/gtest.h>

namespace {

struct MarginCase
{
    qreal width;
    int margin;
};

class SideMargin : public ::testing::TestWithParam<MarginCase>
{
};

TEST_P(SideMargin, FollowsTheAvailableWidth)
{
    EXPECT_EQ(ScreenLayout::sideMargin(GetParam().width), GetParam().margin);
}

INSTANTIATE_TEST_SUITE_P(Widths, SideMargin,
    ::testing::Values(MarginCase {0, 24}, MarginCase {360, 24}, MarginCase {419, 24},
        MarginCase {419.5, 24}, MarginCase {420, 40}, MarginCase {1280, 40}));

} // namespace
