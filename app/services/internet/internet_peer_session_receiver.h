#pragma once

#include "domain/internet_shared_file.h"
#include "services/internet/download_spool_area.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

struct InternetDownloadProgress;
struct InternetDownloadedFile;
class DownloadSpool;

// The guest's receiving side of a peer session: registers downloads, assembles their frames in
// temporary files and completes each once every announced byte arrived. Lives on the main
// thread and never waits for the disk: when the disk falls behind, the host is asked to pause
// until it caught up. The session owns it.
class InternetPeerReceiver : public QObject
{
public:
    // Sends one control message, or throws StateError when the channel is not open.
    using SendControl = std::function<void(const QString &)>;
    using PublishProgress = std::function<void(const InternetDownloadProgress &)>;

    // A download fails after this long without a byte for it while it may be sent.
    static constexpr std::chrono::milliseconds defaultStallLimit {60000};

    // With kept, downloads are assembled there and one that an earlier run of this guest began
    // continues from the bytes it left.
    InternetPeerReceiver(std::unique_ptr<DownloadSpool> spool,
        std::unique_ptr<KeptDownloadArea> kept, SendControl sendControl,
        PublishProgress publishProgress, std::chrono::milliseconds stallLimit = defaultStallLimit);
    ~InternetPeerReceiver() override;

    // Registers the download and sends "requestFile"; throws StateError when the file is
    // already downloading, does not fit the free space, or the channel is not open (then
    // nothing stays registered).
    QFuture<InternetDownloadedFile> request(const InternetSharedFile &file);
    void pause(const InternetSharedFile &file);
    void resume(const InternetSharedFile &file);
    // Silence counts against a download only while the channel is open. A channel that opens
    // again asks for every pending download anew, from the bytes already held.
    void setChannelOpen(bool open);

    // offset is the "offset" the host echoed: the frames continue from there.
    void handleFileStart(const QString &id, qint64 size, qint64 offset = 0);
    void handleFrame(const QByteArray &frame);
    void handleFileEnd(const QString &id);
    // The host could not serve the file: reason "notFound" or another, with the system's
    // words when it gave them.
    void handleFileError(const QString &id, const QString &reason, const QString &detail);
    // Fails every pending download with "The session was closed." and removes its data.
    void failPendingDownloads();

private:
    struct PendingDownload;

    QCoro::Task<> finishDownload(std::shared_ptr<PendingDownload> pending);
    void fail(const QString &id, const QString &message);
    void ask(const QString &id, const PendingDownload &pending);
    void adoptKept(const InternetSharedFile &file, PendingDownload &pending);
    void holdTransfers();
    void releaseTransfers();
    void sendQuietly(const QString &type, const QString &id);
    void checkFreeSpace(qint64 needed) const;
    void noteActivity(PendingDownload &pending);
    void restartStallClocks();
    void failStalledDownloads();

    SendControl m_sendControl;
    PublishProgress m_publishProgress;
    QHash<QString, std::shared_ptr<PendingDownload>> m_pendingDownloads;
    // The host was asked to pause every download until the disk catches up.
    bool m_holding = false;
    bool m_channelOpen = false;
    std::chrono::milliseconds m_stallLimit;
    // When anything last arrived for any download: a download the host has not started yet
    // waits while others are served.
    std::chrono::steady_clock::time_point m_lastActivity;
    QTimer m_stallCheck;
    // Outlives the spool, which removes the partial files of a stop on purpose first.
    std::unique_ptr<KeptDownloadArea> m_kept;
    std::unique_ptr<DownloadSpool> m_spool;
};
