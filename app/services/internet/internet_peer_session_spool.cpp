/*
 * Queues disk work for downloads and carries it out on one writer thread. Writes, truncations,
 * notes and endings each become an Operation that enqueue appends; run takes them from the front
 * and keeps a file open from its first operation until Finish or Discard. The mutex guards the
 * queue, the byte count and the table of begun files, while the open files belong to the writer
 * thread alone. A path comes from begin or adopt, then takes writes, and ends with finish or
 * discard; the destructor removes what got neither.
 */
#include "services/internet/internet_peer_session_spool.h"

#include "domain/errors.h"
#include "domain/free_space.h"
#include "services/internet/download_spool_area.h"

#include <QDir>
#include <QFile>
#include <QPromise>
#include <QSaveFile>
#include <QTemporaryFile>
#include <unordered_map>
#include <utility>

namespace {

bool writeToFile(QFile &file, const char *data, qint64 length)
{
    return file.write(data, length) == length;
}
constexpr auto fileTemplate = "download-XXXXXX.part";
constexpr auto heldNoteSuffix = ".held";
// A note names a few spans (one per part under way when it was written); anything longer is
// not one of ours.
constexpr qint64 maxHeldNoteBytes = 65536;

QString heldNotePath(const QString &path)
{
    return path + QLatin1String(heldNoteSuffix);
}

// Replaces the note whole, so that a crash leaves the old one or the new one.
std::optional<QString> writeHeldNote(const QString &path, const QByteArray &note)
{
    QSaveFile file(heldNotePath(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(note) != note.size() || !file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace

// One queued step for one file. In a Write, offset is where the payload starts inside data and
// position is where it lands in the file; done is set for Finish alone.
struct DownloadSpool::Operation
{
    enum class Kind { Write, Truncate, NoteHeld, Finish, Discard };
    Kind kind;
    QString path;
    QByteArray data;
    qsizetype offset = 0;
    qint64 position = 0;
    QByteArray note;
    std::shared_ptr<QPromise<void>> done;
};

// A file's state on the writer thread. The first error stays: later writes, truncations and notes
// are then skipped, until Finish hands it to the caller.
struct DownloadSpool::OpenFile
{
    std::unique_ptr<QFile> file;
    std::optional<QString> error;
};

// The thread starts in the initializer list and uses the queue, mutex and flags at once, so
// m_writer must stay the last member declared: members are initialised in declaration order.
DownloadSpool::DownloadSpool(QString folder, WriteFile writeFile)
    : m_folder(std::move(folder))
    , m_writeFile(writeFile ? std::move(writeFile) : WriteFile(writeToFile))
    , m_writer([this] { run(); })
{
}

// Blocks until the writer has worked through everything still queued; a Finish queued earlier thus
// still completes its future.
DownloadSpool::~DownloadSpool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_writer.join();
}

std::optional<qint64> DownloadSpool::availableBytes()
{
    const std::optional<qint64> free = freeBytesAt(m_folder);
    if (!free)
        return std::nullopt;
    // Queued bytes will soon take up space the file system does not count yet. With 100 bytes free
    // and 30 queued this gives 70; with 20 free and 30 queued, 0 rather than a negative number.
    return std::max<qint64>(0, *free - qint64(queuedBytes()));
}

QString DownloadSpool::begin()
{
    QTemporaryFile file(
        QDir(DownloadSpoolArea::acquire(m_folder)).filePath(QLatin1String(fileTemplate)));
    // The file must outlive this object, since the writer opens it again by path.
    file.setAutoRemove(false);
    if (!file.open()) {
        DownloadSpoolArea::release(m_folder);
        throw FileSystemError(
            QStringLiteral("The download could not be stored."), m_folder, file.errorString());
    }
    std::lock_guard lock(m_mutex);
    m_begun.insert_or_assign(file.fileName(), true);
    return file.fileName();
}

ByteRanges DownloadSpool::adopt(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw FileSystemError(
            QStringLiteral("The download could not be stored."), path, file.errorString());
    {
        std::lock_guard lock(m_mutex);
        // try_emplace leaves an existing entry alone, so a path from begin keeps its true and the
        // area is still released for it.
        m_begun.try_emplace(path, false);
    }
    std::optional<ByteRanges> held;
    QFile note(heldNotePath(path));
    // A readable note decides, bounded by what the file really contains. Without a note, a file of
    // 400 bytes for a size of 1000 counts as holding its first 400. A note that cannot be opened,
    // or a file of 1200 bytes without one, leaves held empty, and the file is started over.
    if (note.open(QIODevice::ReadOnly))
        held = ByteRanges::fromText(note.read(maxHeldNoteBytes), std::min(size, file.size()));
    else if (!note.exists() && file.size() <= size)
        // Written from its start on, as a download on one connection is.
        held = ByteRanges::prefix(file.size());
    if (held)
        return *held;
    if (!file.resize(0))
        throw FileSystemError(
            QStringLiteral("The download could not be stored."), path, file.errorString());
    QFile::remove(heldNotePath(path));
    return {};
}

void DownloadSpool::truncate(const QString &path)
{
    auto operation = std::make_unique<Operation>();
    operation->kind = Operation::Kind::Truncate;
    operation->path = path;
    enqueue(std::move(operation));
}

// The offset lets a caller pass a buffer whose first bytes are not file content, without copying:
// 1040 bytes with offset 40 write 1000 bytes at position.
void DownloadSpool::write(const QString &path, qint64 position, QByteArray data, qsizetype offset)
{
    auto operation = std::make_unique<Operation>();
    operation->kind = Operation::Kind::Write;
    operation->path = path;
    operation->data = std::move(data);
    operation->offset = offset;
    operation->position = position;
    enqueue(std::move(operation));
}

void DownloadSpool::noteHeld(const QString &path, const ByteRanges &held)
{
    auto operation = std::make_unique<Operation>();
    operation->kind = Operation::Kind::NoteHeld;
    operation->path = path;
    // Apart from data: a note counts nothing towards the queued bytes.
    operation->note = held.toText();
    enqueue(std::move(operation));
}

QFuture<void> DownloadSpool::finish(const QString &path)
{
    auto operation = std::make_unique<Operation>();
    operation->kind = Operation::Kind::Finish;
    operation->path = path;
    operation->done = std::make_shared<QPromise<void>>();
    operation->done->start();
    // Taken before the operation is queued: enqueue moves it away, and the writer may finish it
    // before this method returns.
    QFuture<void> finished = operation->done->future();
    enqueue(std::move(operation));
    return finished;
}

void DownloadSpool::discard(const QString &path)
{
    auto operation = std::make_unique<Operation>();
    operation->kind = Operation::Kind::Discard;
    operation->path = path;
    enqueue(std::move(operation));
}

qsizetype DownloadSpool::queuedBytes()
{
    std::lock_guard lock(m_mutex);
    return m_queuedBytes;
}

void DownloadSpool::setOnDrained(qsizetype mark, std::function<void()> onDrained)
{
    std::lock_guard lock(m_mutex);
    m_drainMark = mark;
    m_onDrained = std::move(onDrained);
}

void DownloadSpool::enqueue(std::unique_ptr<Operation> operation)
{
    std::lock_guard lock(m_mutex);
    m_queuedBytes += operation->data.size() - operation->offset;
    m_queue.push_back(std::move(operation));
    m_wake.notify_one();
}

void DownloadSpool::run()
{
    // What a crashed run left behind; the disk work stays off the caller's thread.
    DownloadSpoolArea::sweepStale(m_folder);
    KeptDownloadArea::sweepEnded(m_folder, QDateTime::currentDateTimeUtc());
    std::unordered_map<QString, OpenFile> files;
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty() && m_stopping)
            break;
        std::unique_ptr<Operation> operation = std::move(m_queue.front());
        m_queue.pop_front();
        // Disk work runs unlocked, so callers can go on queueing during a slow write.
        lock.unlock();

        OpenFile &open = files[operation->path];
        if (!open.file) {
            open.file = std::make_unique<QFile>(operation->path);
            // Not appending: a download spread over several connections arrives out of order.
            if (!open.file->open(QIODevice::ReadWrite))
                open.error = open.file->errorString();
        }
        switch (operation->kind) {
        case Operation::Kind::Write: {
            const qsizetype length = operation->data.size() - operation->offset;
            // Data that follows on from the last write needs no seek: with the file at 500, a
            // write at 500 goes straight on, one at 2000 seeks first.
            if (!open.error && open.file->pos() != operation->position
                && !open.file->seek(operation->position))
                open.error = open.file->errorString();
            if (!open.error
                && !m_writeFile(
                    *open.file, operation->data.constData() + operation->offset, length))
                open.error = open.file->errorString();
            break;
        }
        case Operation::Kind::Truncate:
            if (!open.error && !open.file->resize(0))
                open.error = open.file->errorString();
            break;
        case Operation::Kind::NoteHeld:
            // The bytes it names must be in the file before a later run can read the note.
            if (!open.error && !open.file->flush())
                open.error = open.file->errorString();
            if (!open.error)
                open.error = writeHeldNote(operation->path, operation->note);
            break;
        case Operation::Kind::Finish:
            if (!open.error && !open.file->flush())
                open.error = open.file->errorString();
            open.file->close();
            QFile::remove(heldNotePath(operation->path));
            if (open.error) {
                QFile::remove(operation->path);
                operation->done->setException(std::make_exception_ptr(
                    FileSystemError(QStringLiteral("The download could not be stored."),
                        operation->path, open.error)));
            }
            operation->done->finish();
            // Ends the life of open, which refers into this map; nothing below may use it.
            files.erase(operation->path);
            break;
        case Operation::Kind::Discard:
            open.file->close();
            QFile::remove(operation->path);
            QFile::remove(heldNotePath(operation->path));
            files.erase(operation->path);
            break;
        }

        lock.lock();
        const bool ended = operation->kind == Operation::Kind::Finish
            || operation->kind == Operation::Kind::Discard;
        // Done under the lock, as begin and adopt change the table from the caller's thread. Only
        // files from begin hold the area, so an adopted one is dropped without a release.
        if (const auto begun = m_begun.find(operation->path); ended && begun != m_begun.end()) {
            if (begun->second)
                DownloadSpoolArea::release(m_folder);
            m_begun.erase(begun);
        }
        const qsizetype before = m_queuedBytes;
        m_queuedBytes -= operation->data.size() - operation->offset;
        // Fires on the step across the mark, not at each step beneath it: with a mark of 100,
        // going from 130 to 90 calls it, 90 to 60 does not. The mutex is held here, so the
        // callback must not call the spool directly: queuedBytes or write would wait for this very
        // lock.
        if (m_onDrained && before > m_drainMark && m_queuedBytes <= m_drainMark)
            m_onDrained();
    }
    // Whatever was neither finished nor discarded is an unfinished download.
    files.clear();
    for (const auto &[path, inArea] : std::exchange(m_begun, {})) {
        QFile::remove(path);
        QFile::remove(heldNotePath(path));
        if (inArea)
            DownloadSpoolArea::release(m_folder);
    }
}
