#pragma once

#include "services/internet/byte_ranges.h"

#include <QByteArray>
#include <QFile>
#include <QFuture>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Writes incoming downloads to temporary files on a thread of its own, so that neither the
// main thread waits for the disk nor a whole file is ever held in memory. Operations on one
// file run in the order they were queued. Nothing here waits: the caller watches how much is
// queued and holds back the sender when the disk falls behind.
class DownloadSpool
{
public:
    // Writes length bytes to the file; returns false on failure. Tests pass a slow disk.
    using WriteFile = std::function<bool(QFile &file, const char *data, qint64 length)>;

    // Starts by removing, in the background, what crashed runs left under folder.
    explicit DownloadSpool(QString folder, WriteFile writeFile = {});
    ~DownloadSpool();

    DownloadSpool(const DownloadSpool &) = delete;
    DownloadSpool &operator=(const DownloadSpool &) = delete;

    // Creates an empty temporary file and returns its path; throws FileSystemError.
    QString begin();
    // Takes on a file kept from an earlier run, made empty when missing, and returns which
    // bytes of its first size it holds: those its note of held bytes names (see noteHeld), or
    // for a file without a note its whole length. A file longer than size, or whose note is
    // unreadable, is emptied first. Throws FileSystemError.
    ByteRanges adopt(const QString &path, qint64 size);
    // Queues the file's emptying: what follows starts it over.
    void truncate(const QString &path);
    // Queues data from offset on to be written to the file at position.
    void write(const QString &path, qint64 position, QByteArray data, qsizetype offset);
    // Queues a note beside the file of which bytes it holds, written once everything queued
    // before it is: what a later run adopts. Only for files that outlive a crash.
    void noteHeld(const QString &path, const ByteRanges &held);
    // Bytes appended but not yet written.
    qsizetype queuedBytes();
    // Free bytes on the file system the downloads are written to, less what is queued for it;
    // none when the system cannot tell.
    std::optional<qint64> availableBytes();
    // Called on the writer thread whenever the queued bytes fall to mark or below from above
    // it. Set before the first append.
    void setOnDrained(qsizetype mark, std::function<void()> onDrained);
    // Completes once everything queued for the file is on disk and the file is closed; fails
    // with FileSystemError when anything could not be written.
    QFuture<void> finish(const QString &path);
    // Closes and removes the file.
    void discard(const QString &path);

private:
    struct Operation;
    struct OpenFile;

    void enqueue(std::unique_ptr<Operation> operation);
    void run();

    QString m_folder;
    WriteFile m_writeFile;
    qsizetype m_drainMark = 0;
    std::function<void()> m_onDrained;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<Operation>> m_queue;
    // Files begun or adopted and neither finished nor discarded yet; true for those begun in
    // this process's spool area.
    std::map<QString, bool> m_begun;
    qsizetype m_queuedBytes = 0;
    bool m_stopping = false;
    std::thread m_writer;
};
