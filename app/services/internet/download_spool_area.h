#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <chrono>
#include <memory>

// Each process keeps its downloads in progress in an area of its own under the download folder:
// folder/spool-NAME/, guarded by the lock file folder/spool-NAME.lock while the process lives.
// The files a crashed process left behind are then told apart from those of a running one.
namespace DownloadSpoolArea {

// This process's area under folder, for one more file in progress; created when needed.
// Throws FileSystemError.
QString acquire(const QString &folder);

// One file in progress is done. The area goes once no file is in progress and nothing is left
// in it; completed files waiting to be saved keep it until they are moved out or the process
// exits.
void release(const QString &folder);

// Removes every area under folder whose process is gone.
void sweepStale(const QString &folder);

} // namespace DownloadSpoolArea

// One share's downloads in progress, kept across a restart of the guest that was not its choice
// (a crash, a kill, a power cut): folder/kept-KEY/, guarded by folder/kept-KEY.lock while a
// process uses it. A guest stopped on purpose leaves none of its partial files behind.
class KeptDownloadArea
{
public:
    // An area whose share's end cannot be read is swept this long after it was last used,
    // which is longer than any share lives.
    static constexpr auto keptWithoutEnd = std::chrono::hours(48);

    // The share's area, made when missing; none when another process holds it or it cannot be
    // made, and the downloads then go to this process's own area as before.
    static std::unique_ptr<KeptDownloadArea> claim(
        const QString &folder, const QString &shareId, const QDateTime &shareEnd);
    // Lets the area go with what is left in it, which a normal exit no longer needs.
    ~KeptDownloadArea();

    KeptDownloadArea(const KeptDownloadArea &) = delete;
    KeptDownloadArea &operator=(const KeptDownloadArea &) = delete;

    // Where the share's file of this identifier and size is assembled.
    QString partialPath(const QString &fileId, qint64 size) const;

    // Removes every area under folder whose process is gone and whose share has ended.
    static void sweepEnded(const QString &folder, const QDateTime &now);

private:
    KeptDownloadArea(QString path, std::unique_ptr<QFile> lock);

    QString m_path;
    std::unique_ptr<QFile> m_lock;
};
