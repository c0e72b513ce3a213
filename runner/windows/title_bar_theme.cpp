/*
 * Reads the current user's light or dark app setting from the registry and passes it to the
 * desktop window manager as a window attribute.
 */
#include "title_bar_theme.h"

#include <dwmapi.h>

namespace {

constexpr wchar_t personalizeKey[]
    = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t lightThemeValue[] = L"AppsUseLightTheme";

// DWMWA_USE_IMMERSIVE_DARK_MODE, missing from older SDK headers.
constexpr DWORD immersiveDarkModeAttribute = 20;

} // namespace

std::optional<bool> darkTitleBarWanted()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, personalizeKey, lightThemeValue, RRF_RT_REG_DWORD, nullptr,
            &value, &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    return value == 0;
}

void applyTitleBarTheme(HWND window)
{
    const std::optional<bool> dark = darkTitleBarWanted();
    if (!dark)
        return;
    // The attribute is read as a four-byte BOOL, so the C++ bool is converted before its address
    // and size are passed.
    const BOOL enable = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, immersiveDarkModeAttribute, &enable, sizeof enable);
}
