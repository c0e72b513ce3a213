#pragma once

#include "services/internet/internet_peer_session.h"
#include "transfer_progress.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <ostream>

// The guest's side of `receive` once joined: waits for the file list, fetches the requested
// files one at a time into a folder and closes the session.
class ShareReceiver : public QObject
{
    Q_OBJECT

public:
    // Exit statuses of run().
    static constexpr int allReceived = 0;
    static constexpr int someMissing = 1;
    static constexpr int stopped = 130;

    ShareReceiver(InternetPeerSession &session, QString folder, QStringList requested,
        std::ostream &out, std::ostream &err, bool terminal);

    QCoro::Task<int> run();
    // Ends the session at once; run() then completes with `stopped`. Files not complete are
    // left nowhere.
    void stop();

private:
    QCoro::Task<bool> waitForFiles();
    QCoro::Task<bool> waitForConnection();
    QCoro::Task<bool> receive(const InternetSharedFile &file);

    InternetPeerSession &m_session;
    QString m_folder;
    QStringList m_requested;
    std::ostream &m_out;
    std::ostream &m_err;
    TransferProgress m_progress;
    QString m_currentId;
    bool m_stopped = false;
};
