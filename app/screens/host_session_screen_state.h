#pragma once

#include "screens/sharing_services.h"
#include "services/lan/host_server_handle.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>

// The time left as the host session screen shows it: H:MM:SS with at least one whole hour,
// MM:SS below, 00:00 at and after expiry.
QString remainingLabel(std::chrono::milliseconds remaining);

// The host's view of a running LAN share. It owns the server from the moment it is given one:
// whenever it goes away, the server is stopped without waiting.
class HostSessionScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(HostServerHandle *server READ server WRITE setServer NOTIFY shareChanged)
    Q_PROPERTY(QString shareUrl READ shareUrl NOTIFY shareChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY shareChanged)
    Q_PROPERTY(bool passwordRequired READ passwordRequired NOTIFY shareChanged)
    // Unlock attempts the server refused: wrong passwords and attempts while locked out.
    Q_PROPERTY(int refusedAttempts READ refusedAttempts NOTIFY refusedAttemptsChanged)
    Q_PROPERTY(QString remainingLabel READ remainingText NOTIFY remainingChanged)
    Q_PROPERTY(bool counting READ counting NOTIFY countingChanged)

public:
    explicit HostSessionScreenState(QObject *parent = nullptr);
    HostSessionScreenState(const SharingServices &services, QObject *parent = nullptr);
    ~HostSessionScreenState() override;

    HostServerHandle *server() const { return m_server.get(); }
    // Shares ownership of the server and starts the countdown.
    void setServer(HostServerHandle *server);
    QString shareUrl() const;
    QString displayName() const;
    bool passwordRequired() const;
    int refusedAttempts() const { return m_server ? m_server->refusedLoginAttempts() : 0; }
    std::chrono::milliseconds remaining() const;
    QString remainingText() const { return remainingLabel(remaining()); }
    bool counting() const { return m_countdown.isActive(); }

    Q_INVOKABLE void openShareInBrowser() { runOpenShareInBrowser(); }
    Q_INVOKABLE void copyUrl() { runCopyUrl(); }
    // The user confirmed "STOP": stop the server, then go back to the first screen.
    Q_INVOKABLE void stopSharing() { runStopSharing(); }
    QCoro::Task<> runOpenShareInBrowser();
    QCoro::Task<> runCopyUrl();
    QCoro::Task<> runStopSharing();

    static constexpr std::chrono::milliseconds tickInterval {1000};
    static constexpr int noticeMs = 4000;
    // Long enough to read the reason and the URL.
    static constexpr int failureNoticeMs = 12000;

signals:
    void shareChanged();
    void refusedAttemptsChanged();
    void remainingChanged();
    void countingChanged();
    void notice(const QString &text, int durationMs);
    void returnToFirstScreen();

private:
    void release();
    void tick();

    SharingServices m_services;
    std::shared_ptr<HostServerHandle> m_server;
    QTimer m_countdown;
};
