#include "main/tavilo_share_app_state.h"

TaviloShareAppState::TaviloShareAppState(QObject *parent)
    : QObject(parent)
{
}

void TaviloShareAppState::setDarkMode(bool on)
{
    if (m_darkMode == on)
        return;
    m_darkMode = on;
    emit darkModeChanged();
}
