#pragma once

#include "domain/share_action.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The landing screen and its app menu. Every menu entry that leads somewhere closes the menu
// first, so coming back from its target finds the landing screen with the menu closed.
class LandingScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool menuOpen READ menuOpen WRITE setMenuOpen NOTIFY menuOpenChanged)
    Q_PROPERTY(QString howToText READ howToText CONSTANT)
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(QString applicationVersion READ applicationVersion CONSTANT)
    Q_PROPERTY(QString aboutDescription READ aboutDescription CONSTANT)
    Q_PROPERTY(QVariantList licences READ licences CONSTANT)

public:
    explicit LandingScreenState(QObject *parent = nullptr);

    bool menuOpen() const { return m_menuOpen; }
    void setMenuOpen(bool open);

    static QString howToText();
    static QString applicationName();
    static QString applicationVersion();
    static QString aboutDescription();
    // The components the application is built on, each as {name, purpose, licence}.
    static QVariantList licences();

    Q_INVOKABLE void chooseMode(ShareAction action);
    Q_INVOKABLE void openDownloads();
    Q_INVOKABLE void showHowTo();
    Q_INVOKABLE void showAbout();
    // The menu's dark-mode switch; the menu stays open.
    Q_INVOKABLE void setDarkMode(bool on);

signals:
    void menuOpenChanged();
    void modeSelectionRequested(ShareAction action);
    void downloadsRequested();
    void howToRequested();
    void aboutRequested();
    void darkModeRequested(bool on);

private:
    bool m_menuOpen = false;
};
