#pragma once

#include "screens/internet_session_files.h"
#include "screens/sharing_services.h"
#include "services/internet/internet_peer_session.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQueue>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// One side of a running Internet share: its connection state, the files, and for the guest
// the downloads; for the host the join link and the end of the session. It owns the session
// it is given: whenever it goes away, the session is closed without waiting.
class InternetSessionScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ sessionObject WRITE setSessionObject NOTIFY sessionChanged)
    Q_PROPERTY(bool isHost READ isHost NOTIFY sessionChanged)
    Q_PROPERTY(QString joinUrl READ joinUrl NOTIFY sessionChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectionStateChanged)
    Q_PROPERTY(QString title READ title NOTIFY connectionStateChanged)
    Q_PROPERTY(QString icon READ icon NOTIFY connectionStateChanged)
    Q_PROPERTY(QAbstractItemModel *files READ fileModel CONSTANT)
    Q_PROPERTY(int fileCount READ fileCount NOTIFY filesChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    Q_PROPERTY(bool allSelected READ allSelected NOTIFY selectionChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    // The host's share time left, as the LAN session screen shows it; empty for a guest.
    Q_PROPERTY(QString remainingLabel READ remainingText NOTIFY remainingChanged)
    // The host's guests, each {"name", "state", "icon", "since", "activity"}, first comers
    // first; and STOP's word on those still downloading (empty when none is).
    Q_PROPERTY(QVariantList guests READ guests NOTIFY guestsChanged)
    Q_PROPERTY(QString stopWarning READ stopWarning NOTIFY guestsChanged)

public:
    explicit InternetSessionScreenState(QObject *parent = nullptr);
    InternetSessionScreenState(const SharingServices &services,
        std::function<QDateTime()> now = &QDateTime::currentDateTime, QObject *parent = nullptr);
    ~InternetSessionScreenState() override;

    QObject *sessionObject() const { return m_session.get(); }
    void setSessionObject(QObject *session);
    // Takes ownership; the screen's view follows the session from now on.
    void setSession(std::unique_ptr<InternetPeerSession> session);
    InternetPeerSession *session() const { return m_session.get(); }

    bool isHost() const { return m_session && m_session->isHost(); }
    QString joinUrl() const;
    InternetConnectionState connectionState() const { return m_state; }
    bool connected() const { return m_state == InternetConnectionState::Connected; }
    QString title() const;
    QString icon() const;
    InternetSessionFiles &files() { return m_files; }
    QAbstractItemModel *fileModel() { return &m_files; }
    int fileCount() const { return int(m_files.files().size()); }
    int selectedCount() const { return int(m_files.selected().size()); }
    bool allSelected() const { return selectedCount() == fileCount(); }
    // The text of the "Download failed" dialog on show; empty when none.
    QString failure() const { return m_failures.isEmpty() ? QString() : m_failures.head().text; }
    QString remainingText() const;
    QVariantList guests() const;
    QString stopWarning() const;

    Q_INVOKABLE void setSelected(const QString &id, bool selected);
    Q_INVOKABLE void toggleSelectAll();
    Q_INVOKABLE void download(const QString &id);
    Q_INVOKABLE void downloadSelected() { runDownloadSelected(); }
    Q_INVOKABLE void togglePause(const QString &id);
    // The "Download failed" dialog was closed: its card returns to idle.
    Q_INVOKABLE void dismissFailure();
    // Opens the folder a saved file is in, in the desktop's file manager.
    Q_INVOKABLE void showInFolder(const QString &id) { runShowInFolder(id); }
    QCoro::Task<> runShowInFolder(QString id);
    Q_INVOKABLE void copyLink() { runCopyLink(); }
    // The user confirmed "STOP": close the session, then go back to the first screen.
    Q_INVOKABLE void stopSession() { runStopSession(); }

    // Saved through a save dialog, or into the folder chosen for a selection.
    QCoro::Task<> runDownload(
        InternetSharedFile file, std::optional<QString> selectionFolder = std::nullopt);
    // Two or more files go into one folder asked for once; a single file gets its save dialog.
    QCoro::Task<> runDownloadSelected();
    QCoro::Task<> runCopyLink();
    QCoro::Task<> runStopSession();

    static constexpr std::chrono::milliseconds refreshInterval {1000};
    static constexpr int copiedNoticeMs = 4000;
    static constexpr int defaultNoticeMs = 0;

signals:
    void sessionChanged();
    void connectionStateChanged();
    void filesChanged();
    void selectionChanged();
    void failureChanged();
    void remainingChanged();
    void guestsChanged();
    void notice(const QString &text, int durationMs);
    void returnToFirstScreen();

private:
    struct Failure
    {
        QString id;
        QString text;
    };

    void setState(InternetConnectionState state);
    void onProgress(const InternetDownloadProgress &progress);

    SharingServices m_services;
    std::function<QDateTime()> m_now;
    // Shared with running downloads and a running stop, so that the session outlives a screen
    // that goes away while they wait on it.
    std::shared_ptr<InternetPeerSession> m_session;
    InternetConnectionState m_state = InternetConnectionState::Preparing;
    InternetSessionFiles m_files;
    QQueue<Failure> m_failures;
    QList<InternetGuest> m_guests;
    QTimer m_refresh;
};

// Closes the session without waiting; the close keeps it alive until it has finished.
void closeDetached(std::shared_ptr<InternetPeerSession> session);
