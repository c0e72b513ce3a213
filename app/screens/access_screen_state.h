#pragma once

#include "domain/share_mode.h"
#include "screens/sharing_services.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// The guest's entry to a share: a link pasted, typed or scanned, then opened.
class AccessScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ShareModes::ShareMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString urlError READ urlError NOTIFY urlErrorChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordErrorChanged)
    Q_PROPERTY(bool connecting READ connecting NOTIFY connectingChanged)
    Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY
            passwordHiddenChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY canConnectChanged)

public:
    explicit AccessScreenState(QObject *parent = nullptr);
    AccessScreenState(const SharingServices &services, QObject *parent = nullptr);

    ShareMode mode() const { return m_mode; }
    void setMode(ShareMode mode);
    const QString &url() const { return m_url; }
    void setUrl(const QString &url);
    const QString &password() const { return m_password; }
    // Typing into the password field clears its error.
    void setPassword(const QString &password);
    // Empty when there is none.
    const QString &urlError() const { return m_urlError; }
    const QString &passwordError() const { return m_passwordError; }
    bool connecting() const { return m_connecting; }
    bool passwordHidden() const { return m_passwordHidden; }
    void setPasswordHidden(bool hidden);
    bool canConnect() const { return !m_connecting; }

    Q_INVOKABLE void connectToShare() { runConnect(); }
    // A code from the scanner replaces the link and connects at once.
    Q_INVOKABLE void acceptScannedCode(const QString &code);
    QCoro::Task<> runConnect();

signals:
    void modeChanged();
    void urlChanged();
    void passwordChanged();
    void urlErrorChanged();
    void passwordErrorChanged();
    void connectingChanged();
    void passwordHiddenChanged();
    void canConnectChanged();
    // The Internet join succeeded; the receiver takes ownership of the InternetPeerSession (the
    // Internet session screen).
    void internetSessionJoined(QObject *session);

private:
    void setUrlError(const QString &error);
    void setPasswordError(const QString &error);
    void setConnecting(bool connecting);
    QCoro::Task<> connectLan();
    QCoro::Task<> connectInternet();

    SharingServices m_services;
    ShareMode m_mode = ShareMode::Lan;
    QString m_url;
    QString m_password;
    QString m_urlError;
    QString m_passwordError;
    bool m_connecting = false;
    bool m_passwordHidden = true;
};
