/*
 * Maps each setting to one fixed key, through a QSettings built for the call, which finds its
 * store by the application's and organization's names.
 */
#include "platform/settings/app_settings.h"

#include <QSettings>

namespace {

// These keys name values already stored on users' machines; after a rename the old value is no
// longer found and the default returns.
const char darkModeKey[] = "appearance/darkMode";
const char lifetimeKey[] = "share/lifetime";
const char pickerFolderKey[] = "share/pickerFolder";

} // namespace

namespace appsettings {

bool darkMode()
{
    return QSettings().value(QLatin1String(darkModeKey), false).toBool();
}

void setDarkMode(bool on)
{
    QSettings().setValue(QLatin1String(darkModeKey), on);
}

QString lifetimeLabel()
{
    return QSettings().value(QLatin1String(lifetimeKey)).toString();
}

void setLifetimeLabel(const QString &label)
{
    QSettings().setValue(QLatin1String(lifetimeKey), label);
}

QString pickerFolder()
{
    return QSettings().value(QLatin1String(pickerFolderKey)).toString();
}

void setPickerFolder(const QString &folder)
{
    QSettings().setValue(QLatin1String(pickerFolderKey), folder);
}

} // namespace appsettings
