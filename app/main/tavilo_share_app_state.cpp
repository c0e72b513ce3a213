/*
 * Holds the theme flag in memory and writes each change through to the settings.
 */
#include "main/tavilo_share_app_state.h"

#include "platform/settings/app_settings.h"

TaviloShareAppState::TaviloShareAppState(QObject *parent)
    : QObject(parent)
    , m_darkMode(appsettings::darkMode())
{
}

void TaviloShareAppState::setDarkMode(bool on)
{
    // Setting the current value again neither writes nor signals.
    if (m_darkMode == on)
        return;
    m_darkMode = on;
    appsettings::setDarkMode(on);
    emit darkModeChanged();
}
