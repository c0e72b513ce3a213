#pragma once

#include "domain/share_mode.h"
#include "domain/share_selection.h"
#include "screens/sharing_services.h"
#include "services/files/folder_picker_service.h"
#include "services/lan/host_server_handle.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>

// What the host setup screen gathers: the selection, the lifetime, the optional password, and
// the start of the share.
class HostSetupScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ShareModes::ShareMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString selectionName READ selectionName NOTIFY selectionChanged)
    Q_PROPERTY(bool selectionIsFolder READ selectionIsFolder NOTIFY selectionChanged)
    Q_PROPERTY(QStringList lifetimeLabels READ lifetimeLabels CONSTANT)
    Q_PROPERTY(
        QString lifetimeLabel READ lifetimeLabel WRITE setLifetimeLabel NOTIFY lifetimeLabelChanged)
    Q_PROPERTY(bool passwordProtected READ passwordProtected WRITE setPasswordProtected NOTIFY
            passwordProtectedChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY
            passwordHiddenChanged)
    Q_PROPERTY(bool picking READ picking NOTIFY pickingChanged)
    Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)

public:
    explicit HostSetupScreenState(QObject *parent = nullptr);
    HostSetupScreenState(const SharingServices &services, QObject *parent = nullptr);
    ~HostSetupScreenState() override;

    ShareMode mode() const { return m_mode; }
    void setMode(ShareMode mode);
    bool hasSelection() const { return m_selection.has_value(); }
    QString selectionName() const;
    bool selectionIsFolder() const;
    const std::optional<ShareSelection> &selection() const { return m_selection; }
    static QStringList lifetimeLabels();
    const QString &lifetimeLabel() const { return m_lifetimeLabel; }
    void setLifetimeLabel(const QString &label);
    bool passwordProtected() const { return m_passwordProtected; }
    void setPasswordProtected(bool on);
    const QString &password() const { return m_password; }
    void setPassword(const QString &password);
    bool passwordHidden() const { return m_passwordHidden; }
    void setPasswordHidden(bool hidden);
    bool picking() const { return m_picking; }
    bool starting() const { return m_starting; }
    bool canStart() const;

    // The lifetime the current label stands for; one hour for any label not in the list.
    std::chrono::seconds durationValue() const;

    // The actions return their running task so tests can await them; QML ignores it.
    Q_INVOKABLE void selectFolder() { runSelectFolder(); }
    Q_INVOKABLE void selectFiles() { runSelectFiles(); }
    Q_INVOKABLE void start() { runStart(); }
    QCoro::Task<> runSelectFolder();
    QCoro::Task<> runSelectFiles();
    QCoro::Task<> runStart();

    static constexpr int folderFailureNoticeMs = 4000;
    // A notice of a variable text keeps the notices' default duration.
    static constexpr int defaultNoticeMs = 0;

signals:
    void modeChanged();
    void selectionChanged();
    void lifetimeLabelChanged();
    void passwordProtectedChanged();
    void passwordChanged();
    void passwordHiddenChanged();
    void pickingChanged();
    void startingChanged();
    void canStartChanged();
    // A short notice; a duration of 0 means the default one.
    void notice(const QString &text, int durationMs);
    void startFailed(const QString &title, const QString &text);
    // The LAN share runs; the receiver (the host session screen) takes it, and a share
    // nobody took is stopped with this screen.
    void lanShareStarted(HostServerHandle *server);
    // The Internet share is published; the receiver takes ownership of the InternetPeerSession
    // (the Internet session screen). selectionLabel is the selection's display name.
    void internetShareStarted(QObject *session, const QString &selectionLabel);

private:
    using Pick = QCoro::Task<std::optional<ShareSelection>> (FolderPickerService::*)();
    QCoro::Task<> runPick(Pick pick, std::optional<QString> fixedFailureText, int failureMs);
    void setPicking(bool picking);
    void setStarting(bool starting);
    void setSelection(ShareSelection selection);
    void updateCanStart();
    QCoro::Task<> startLan(std::chrono::seconds lifetime, std::optional<QString> password);
    QCoro::Task<> startInternet(std::chrono::seconds lifetime, std::optional<QString> password);

    SharingServices m_services;
    std::shared_ptr<HostServerHandle> m_startedLanServer;
    ShareMode m_mode = ShareMode::Lan;
    std::optional<ShareSelection> m_selection;
    QString m_lifetimeLabel;
    bool m_passwordProtected = false;
    QString m_password;
    bool m_passwordHidden = true;
    bool m_picking = false;
    bool m_starting = false;
    bool m_canStart = false;
};
