#pragma once

#include "received_journal.h"
#include "services/internet/internet_peer_session.h"
#include "transfer_progress.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <ostream>

// The guest's side of `receive` once joined: waits for the file list, fetches the requested
// files one at a time into a folder, skipping those an earlier receive of the share placed
// there, and closes the session.
class ShareReceiver : public QObject
{
    Q_OBJECT

public:
    // Exit statuses of run().
    static constexpr int allReceived = 0;
    static constexpr int someMissing = 1;
    static constexpr int stopped = 130;

    // The journal of placed files is kept under journalFolder.
    ShareReceiver(InternetPeerSession &session, QString folder, QStringList requested,
        QString journalFolder, std::ostream &out, std::ostream &err, bool terminal);

    QCoro::Task<int> run();
    // Ends the session at once; run() then completes with `stopped`. Files not complete are
    // left nowhere.
    void stop();

private:
    void printRoute(ConnectionRoute route);
    QCoro::Task<bool> waitForFiles();
    QCoro::Task<bool> waitForConnection();
    QCoro::Task<bool> receive(const InternetSharedFile &file);

    InternetPeerSession &m_session;
    QString m_folder;
    QStringList m_requested;
    ReceivedJournal m_journal;
    std::ostream &m_out;
    std::ostream &m_err;
    TransferProgress m_progress;
    QString m_currentId;
    bool m_stopped = false;
    // The state last printed, which a new path is shown under.
    InternetConnectionState m_shownState = InternetConnectionState::Preparing;
    int m_shownLanes = 1;
};
