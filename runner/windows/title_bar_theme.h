#pragma once

#include <optional>
#include <windows.h>

// Whether the user chose dark title bars ("AppsUseLightTheme" is 0 in their Personalize
// settings); nothing when the setting cannot be read.
std::optional<bool> darkTitleBarWanted();

// Gives the window's title bar the user's setting; an unreadable setting leaves it as it is.
void applyTitleBarTheme(HWND window);
