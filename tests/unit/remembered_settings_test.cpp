#include "main/tavilo_share_app_state.h"
#include "platform/settings/app_settings.h"
#include "screens/host_setup_screen_state.h"

#include <gtest/gtest.h>

namespace {

TEST(RememberedSettings, DarkModeIsAsTheLastRunLeftIt)
{
    EXPECT_FALSE(TaviloShareAppState().darkMode());
    TaviloShareAppState first;
    first.setDarkMode(true);
    EXPECT_TRUE(TaviloShareAppState().darkMode());
    TaviloShareAppState second;
    second.setDarkMode(false);
    EXPECT_FALSE(TaviloShareAppState().darkMode());
}

TEST(RememberedSettings, TheLastLifetimeChosenIsTheFirstShown)
{
    EXPECT_EQ(HostSetupScreenState(SharingServices {}).lifetimeLabel(), "1 hour");
    HostSetupScreenState(SharingServices {}).setLifetimeLabel("6 hours");
    EXPECT_EQ(HostSetupScreenState(SharingServices {}).lifetimeLabel(), "6 hours");
    // A label from another version that the list no longer has.
    appsettings::setLifetimeLabel("2 days");
    EXPECT_EQ(HostSetupScreenState(SharingServices {}).lifetimeLabel(), "1 hour");
}

} // namespace
