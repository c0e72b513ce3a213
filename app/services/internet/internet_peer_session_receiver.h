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
#include <optional>
#include <set>

struct InternetDownloadProgress;
struct InternetDownloadedFile;
class DownloadSpool;

// The guest's receiving side of a peer session: registers downloads, assembles their frames in
// temporary files and completes each once every announced byte arrived. Lives on the main
// thread and never waits for the disk: when the disk falls behind, the host is asked to pause
// until it caught up. The session owns it.
//
// With a host that serves parts of files, the downloads are cut into parts and spread over
// every open lane (lane 0 is the first connection, further lanes are extra connections of the
// same session); each part is written at its place in the file. Otherwise each download is one
// request on lane 0, as the first protocol version has it.
class InternetPeerReceiver : public QObject
{
public:
    // Sends one control message on a lane, or throws StateError when its channel is not open.
    using SendControl = std::function<void(int lane, const QString &)>;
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
    // Lane 0. Silence counts against a download only while it is open. When it opens again,
    // every pending download is asked for anew, from the bytes already held; when it closes,
    // every other lane goes with it.
    void setChannelOpen(bool open);
    // The host serves parts of files ("length"): set once its file list says so.
    void setPartsServed(bool served);
    bool partsServed() const { return m_partsServed; }
    // A further lane (1 and up) opened or closed; what a closed one carried goes to the others.
    void setLaneOpen(int lane, bool open);
    int openLaneCount() const { return int(m_openLanes.size()); }
    // Bytes of pending downloads that no lane has been asked for yet.
    qint64 unassignedBytes() const;

    // offset is the "offset" the host echoed: the frames continue from there; length the
    // "length" it echoed for a part.
    void handleFileStart(const QString &id, qint64 size, qint64 offset = 0,
        std::optional<qint64> length = std::nullopt, int lane = 0);
    void handleFrame(const QByteArray &frame, int lane = 0);
    void handleFileEnd(const QString &id, int lane = 0);
    // The host could not serve the file: reason "notFound" or another, with the system's
    // words when it gave them.
    void handleFileError(const QString &id, const QString &reason, const QString &detail);
    // Fails every pending download with "The session was closed." and removes its data.
    void failPendingDownloads();

private:
    struct Flight;
    struct PendingDownload;

    QCoro::Task<> finishDownload(std::shared_ptr<PendingDownload> pending);
    void fail(const QString &id, const QString &message);
    // The temporary file the download's frames go to; false when it could not be made (the
    // download then failed).
    bool beginSpool(const QString &id, PendingDownload &pending);
    // Asks for what each download still lacks on the lanes that have room.
    void dispatch();
    void askWhole(const QString &id, PendingDownload &pending);
    bool askPart(int lane, const QString &id, PendingDownload &pending);
    qint64 partLength(const PendingDownload &pending) const;
    int flightsOn(int lane) const;
    void endFlight(const QString &id, PendingDownload &pending, int lane);
    void noteHeld(PendingDownload &pending);
    void adoptKept(const InternetSharedFile &file, PendingDownload &pending);
    void holdTransfers();
    void releaseTransfers();
    void sendToFlights(const QString &type, const QString &id, const PendingDownload &pending);
    void sendQuietly(int lane, const QString &type, const QString &id);
    void checkFreeSpace(qint64 needed) const;
    void noteActivity(PendingDownload &pending);
    void restartStallClocks();
    void failStalledDownloads();

    SendControl m_sendControl;
    PublishProgress m_publishProgress;
    QHash<QString, std::shared_ptr<PendingDownload>> m_pendingDownloads;
    // Pending downloads in the order they were asked for: parts are given out in this order.
    QStringList m_order;
    // The host was asked to pause every download until the disk catches up.
    bool m_holding = false;
    bool m_partsServed = false;
    std::set<int> m_openLanes;
    std::chrono::milliseconds m_stallLimit;
    // When anything last arrived for any download: a download the host has not started yet
    // waits while others are served.
    std::chrono::steady_clock::time_point m_lastActivity;
    QTimer m_stallCheck;
    // Outlives the spool, which removes the partial files of a stop on purpose first.
    std::unique_ptr<KeptDownloadArea> m_kept;
    std::unique_ptr<DownloadSpool> m_spool;
};
