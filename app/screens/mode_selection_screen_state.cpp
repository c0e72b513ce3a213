/*
 * Holds the chosen action and derives the screen's texts from it, so actionChanged refreshes
 * action, heading and subline together. Until setAction() is called the action is Host. open()
 * sends the stored action along with the mode, so the action has to be set before it.
 */
#include "screens/mode_selection_screen_state.h"

ModeSelectionScreenState::ModeSelectionScreenState(QObject *parent)
    : QObject(parent)
{
}

void ModeSelectionScreenState::setAction(ShareAction action)
{
    if (m_action == action)
        return;
    m_action = action;
    emit actionChanged();
}

QString ModeSelectionScreenState::heading() const
{
    // Any action other than Access gets the hosting text.
    return m_action == ShareAction::Access
        ? QStringLiteral("How do you want to connect?")
        : QStringLiteral("Where should this share be available?");
}

QString ModeSelectionScreenState::subline() const
{
    return m_action == ShareAction::Access
        ? QStringLiteral("Choose the same connection type used by the host.")
        : QStringLiteral("Choose LAN for nearby devices or Internet for anywhere.");
}

void ModeSelectionScreenState::setMenuOpen(bool open)
{
    if (m_menuOpen == open)
        return;
    m_menuOpen = open;
    emit menuOpenChanged();
}

void ModeSelectionScreenState::open(ShareMode mode)
{
    emit openRequested(m_action, mode);
}

void ModeSelectionScreenState::backToLanding()
{
    setMenuOpen(false);
    emit closeRequested();
}

void ModeSelectionScreenState::setDarkMode(bool on)
{
    emit darkModeRequested(on);
}
