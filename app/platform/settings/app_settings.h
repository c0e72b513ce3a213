#pragma once

#include <QString>

// What the application remembers between runs, in the platform's usual place for settings (an
// ini file under ~/.config on Linux, the registry on Windows). Each call reads or writes the
// store at once, so nothing is lost when the program ends abruptly.
namespace appsettings {

bool darkMode();
void setDarkMode(bool on);

// The label of the share lifetime chosen last; empty before the first choice.
QString lifetimeLabel();
void setLifetimeLabel(const QString &label);

// The folder the pickers start in: where the last files or folder to share were chosen.
// Empty before the first choice.
QString pickerFolder();
void setPickerFolder(const QString &folder);

} // namespace appsettings
