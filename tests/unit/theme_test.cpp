#include "theme/tavilo_theme.h"

#include <gtest/gtest.h>

namespace {

TEST(TaviloTheme, LightAndDarkCarryTheirDefiningColours)
{
    const ThemeValues light = TaviloTheme::light();
    const ThemeValues dark = TaviloTheme::dark();
    EXPECT_EQ(light.pageBackground, QColor(Qt::white));
    EXPECT_EQ(light.cardColor, QColor(0xF0F7FF));
    EXPECT_EQ(light.outlinedButtonText, QColor(0x123264));
    EXPECT_EQ(light.displayText, QColor(0x071A3D));
    EXPECT_EQ(dark.pageBackground, QColor(0x071A3D));
    EXPECT_EQ(dark.drawerBackground, QColor(0x0B2341));
    EXPECT_EQ(dark.filledButtonText, QColor(0x071A3D));
    EXPECT_EQ(dark.outlinedButtonBorder, QColor(0x31506E));
    EXPECT_EQ(dark.bodyLargeText, QColor(0xAFC4D6));
    EXPECT_EQ(dark.outlinedButtonBackground.alpha(), 0);
}

TEST(TaviloTheme, BlendMovesEveryColourFromOneThemeToTheOther)
{
    const ThemeValues light = TaviloTheme::light();
    const ThemeValues dark = TaviloTheme::dark();
    const ThemeValues start = blendThemes(light, dark, 0.0);
    const ThemeValues end = blendThemes(light, dark, 1.0);
    const ThemeValues middle = blendThemes(light, dark, 0.5);

    EXPECT_EQ(start.pageBackground, light.pageBackground);
    EXPECT_EQ(end.pageBackground, dark.pageBackground);
    EXPECT_EQ(end.displayText, dark.displayText);
    EXPECT_EQ(start.bodySmallText, light.bodySmallText);
    // White to #071A3D: each channel halfway.
    EXPECT_NEAR(middle.pageBackground.redF(), (1.0 + 0x07 / 255.0) / 2, 0.01);
    EXPECT_NEAR(middle.pageBackground.blueF(), (1.0 + 0x3D / 255.0) / 2, 0.01);
}

} // namespace
