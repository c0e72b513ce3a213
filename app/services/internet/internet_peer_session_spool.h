#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

// Writes incoming downloads to temporary files on a thread of its own, so that neither the
// main thread waits for the disk nor a whole file is ever held in memory. Operations on one
// file run in the order they were queued.
class DownloadSpool
{
public:
    // Starts by removing, in the background, what crashed runs left under folder.
    explicit DownloadSpool(QString folder);
    ~DownloadSpool();

    DownloadSpool(const DownloadSpool &) = delete;
    DownloadSpool &operator=(const DownloadSpool &) = delete;

    // Creates an empty temporary file and returns its path; throws FileSystemError.
    QString begin();
    // Appends data from offset on to the file. Waits while too much is queued, so memory
    // stays bounded even when the disk is slower than the network.
    void append(const QString &path, QByteArray data, qsizetype offset);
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
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<std::unique_ptr<Operation>> m_queue;
    // Files begun and neither finished nor discarded yet.
    std::set<QString> m_begun;
    qsizetype m_queuedBytes = 0;
    bool m_stopping = false;
    std::thread m_writer;
};
