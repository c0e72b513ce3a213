#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The root's only state: the theme mode, as it was when the program last ran (light at first).
class TaviloShareAppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    explicit TaviloShareAppState(QObject *parent = nullptr);

    bool darkMode() const { return m_darkMode; }
    // The dark-mode setter handed down to the screens.
    Q_INVOKABLE void setDarkMode(bool on);

signals:
    void darkModeChanged();

private:
    bool m_darkMode = false;
};
