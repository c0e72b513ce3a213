#pragma once

#include "domain/share_action.h"
#include "domain/share_mode.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The choice of transport for hosting or accessing a share, and the screen's own menu.
class ModeSelectionScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ShareActions::ShareAction action READ action WRITE setAction NOTIFY actionChanged)
    Q_PROPERTY(QString heading READ heading NOTIFY actionChanged)
    Q_PROPERTY(QString subline READ subline NOTIFY actionChanged)
    Q_PROPERTY(bool menuOpen READ menuOpen WRITE setMenuOpen NOTIFY menuOpenChanged)

public:
    explicit ModeSelectionScreenState(QObject *parent = nullptr);

    ShareAction action() const { return m_action; }
    void setAction(ShareAction action);
    QString heading() const;
    QString subline() const;
    bool menuOpen() const { return m_menuOpen; }
    void setMenuOpen(bool open);

    // Opens the host setup or access screen, by the action, with `mode`, on top of this one.
    Q_INVOKABLE void open(ShareModes::ShareMode mode);
    // The menu's back entry: the menu and this screen go in one press.
    Q_INVOKABLE void backToLanding();
    Q_INVOKABLE void setDarkMode(bool on);

signals:
    void actionChanged();
    void menuOpenChanged();
    void openRequested(ShareActions::ShareAction action, ShareModes::ShareMode mode);
    void closeRequested();
    void darkModeRequested(bool on);

private:
    ShareAction m_action = ShareAction::Host;
    bool m_menuOpen = false;
};
