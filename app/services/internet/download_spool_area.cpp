#include "services/internet/download_spool_area.h"

#include "domain/errors.h"
#include "domain/secure_token.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#endif

namespace {

constexpr auto areaPrefix = "spool-";
constexpr auto keptPrefix = "kept-";
// An unplaced lock file this old was left by a crash, not being made.
constexpr int unplacedLockAgeSecs = 60;
constexpr auto shareEndNote = "share-ends";
// Hex digits of a name's SHA-256 that name a kept area or file: what a peer chose (a session
// or file identifier) never becomes a path.
constexpr qsizetype digestDigits = 32;
constexpr auto lockSuffix = ".lock";
constexpr int areaNameBytes = 9;

// The owner of an area keeps its lock file open for as long as it lives: on Unix with an
// advisory lock, which the system drops when the process dies; on Windows an open file cannot
// be removed, so a removable lock file has no owner left.
bool lockOpenFile(QFile &file)
{
#ifdef Q_OS_UNIX
    return ::flock(file.handle(), LOCK_EX | LOCK_NB) == 0;
#else
    Q_UNUSED(file);
    return true;
#endif
}

bool removeIfOwnerless(const QString &lockPath)
{
#ifdef Q_OS_UNIX
    QFile lock(lockPath);
    return lock.open(QIODevice::ReadWrite) && lockOpenFile(lock) && QFile::remove(lockPath);
#else
    return QFile::remove(lockPath);
#endif
}

// Creates and locks folder/name.lock. On Unix it is locked under a name no sweep looks at and
// then renamed into place, so a sweep never finds it unlocked; on Windows the open file is
// already safe from removal.
std::unique_ptr<QFile> createLockFile(const QDir &parent, const QString &name)
{
    const QString lockPath = parent.filePath(name + QLatin1String(lockSuffix));
#ifdef Q_OS_UNIX
    auto lock = std::make_unique<QFile>(parent.filePath(QLatin1Char('.') + name));
#else
    auto lock = std::make_unique<QFile>(lockPath);
#endif
    if (!lock->open(QIODevice::NewOnly | QIODevice::ReadWrite))
        return nullptr;
#ifdef Q_OS_UNIX
    // The static rename keeps this handle, and with it the lock, open.
    if (!lockOpenFile(*lock) || !QFile::rename(lock->fileName(), lockPath)) {
        lock->remove();
        return nullptr;
    }
#endif
    return lock;
}

QString digestName(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256)
                                   .toHex()
                                   .left(digestDigits));
}

// The lock file of a kept area outlives its processes, so a process takes over one that exists.
std::unique_ptr<QFile> lockKeptArea(const QDir &parent, const QString &name)
{
    auto lock = std::make_unique<QFile>(parent.filePath(name + QLatin1String(lockSuffix)));
    if (!lock->open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return createLockFile(parent, name);
    return lockOpenFile(*lock) ? std::move(lock) : nullptr;
}

bool shareHasEnded(const QString &areaPath, const QDateTime &now)
{
    QFile note(QDir(areaPath).filePath(QLatin1String(shareEndNote)));
    const QDateTime end = note.open(QIODevice::ReadOnly)
        ? QDateTime::fromString(QString::fromLatin1(note.read(64)), Qt::ISODate)
        : QDateTime();
    if (end.isValid())
        return end <= now;
    const QDateTime used = QFileInfo(areaPath).lastModified();
    return !used.isValid() || used.addSecs(KeptDownloadArea::keptWithoutEnd.count() * 3600) <= now;
}

struct HeldArea
{
    QString path;
    std::unique_ptr<QFile> lock;
    int filesInProgress = 0;

    HeldArea() = default;
    HeldArea(HeldArea &&) = default;
    HeldArea &operator=(HeldArea &&) = default;
    ~HeldArea()
    {
        if (!lock)
            return;
        QDir(path).removeRecursively();
        lock.reset();
        QFile::remove(path + QLatin1String(lockSuffix));
    }
};

// Areas this process holds, by download folder; released at exit.
struct HeldAreas
{
    std::mutex mutex;
    std::map<QString, HeldArea> byFolder;
};

// Never destroyed: a spool's writer thread that is still stopping when the process exits may
// release an area after every static object is gone.
HeldAreas &heldAreas()
{
    static auto *areas = new HeldAreas;
    return *areas;
}

// Removes the areas at exit, under the lock the writer threads take.
struct AreasRemovedAtExit
{
    ~AreasRemovedAtExit()
    {
        HeldAreas &areas = heldAreas();
        std::lock_guard guard(areas.mutex);
        areas.byFolder.clear();
    }
};

HeldArea createArea(const QString &folder)
{
    const QDir parent(folder);
    const QString name = QLatin1String(areaPrefix) + secureToken(areaNameBytes);
    HeldArea area;
    area.path = parent.filePath(name);
    // The lock exists before the area it guards, so an area without one is abandoned.
    if (!parent.mkpath(QStringLiteral(".")) || !(area.lock = createLockFile(parent, name))
        || !parent.mkpath(name))
        throw FileSystemError(QStringLiteral("The download folder could not be created."), folder);
    return area;
}

} // namespace

QString DownloadSpoolArea::acquire(const QString &folder)
{
    static AreasRemovedAtExit removedAtExit;
    HeldAreas &areas = heldAreas();
    std::lock_guard guard(areas.mutex);
    auto held = areas.byFolder.find(folder);
    if (held == areas.byFolder.end() || !QDir(held->second.path).exists())
        held = areas.byFolder.insert_or_assign(folder, createArea(folder)).first;
    ++held->second.filesInProgress;
    return held->second.path;
}

void DownloadSpoolArea::release(const QString &folder)
{
    HeldAreas &areas = heldAreas();
    std::lock_guard guard(areas.mutex);
    const auto held = areas.byFolder.find(folder);
    if (held == areas.byFolder.end())
        return;
    HeldArea &area = held->second;
    area.filesInProgress = std::max(0, area.filesInProgress - 1);
    if (area.filesInProgress == 0 && QDir(area.path).isEmpty())
        areas.byFolder.erase(held);
}

void DownloadSpoolArea::sweepStale(const QString &folder)
{
    const QDir parent(folder);
    const QString pattern = QLatin1String(areaPrefix) + QLatin1Char('*');
    // Lock files a crash left before they were renamed into place. A new one is unlocked for a
    // moment between its creation and its lock, so only one older than that is taken for left.
    const QDateTime leftBefore = QDateTime::currentDateTimeUtc().addSecs(-unplacedLockAgeSecs);
    for (const QFileInfo &unplaced :
        parent.entryInfoList({QLatin1Char('.') + pattern}, QDir::Files | QDir::Hidden)) {
        if (unplaced.lastModified().toUTC() < leftBefore)
            removeIfOwnerless(unplaced.filePath());
    }
    for (const QString &lockName :
        parent.entryList({pattern + QLatin1String(lockSuffix)}, QDir::Files)) {
        const QString lockPath = parent.filePath(lockName);
        if (removeIfOwnerless(lockPath))
            QDir(lockPath.chopped(qsizetype(qstrlen(lockSuffix)))).removeRecursively();
    }
    // An area without a lock file lost its owner between the two removals above.
    for (const QString &areaName : parent.entryList({pattern}, QDir::Dirs)) {
        if (!QFile::exists(parent.filePath(areaName + QLatin1String(lockSuffix))))
            QDir(parent.filePath(areaName)).removeRecursively();
    }
}

KeptDownloadArea::KeptDownloadArea(QString path, std::unique_ptr<QFile> lock)
    : m_path(std::move(path))
    , m_lock(std::move(lock))
{
}

std::unique_ptr<KeptDownloadArea> KeptDownloadArea::claim(
    const QString &folder, const QString &shareId, const QDateTime &shareEnd)
{
    const QDir parent(folder);
    const QString name = QLatin1String(keptPrefix) + digestName(shareId);
    if (!parent.mkpath(QStringLiteral(".")))
        return nullptr;
    std::unique_ptr<QFile> lock = lockKeptArea(parent, name);
    if (!lock || !parent.mkpath(name))
        return nullptr;
    std::unique_ptr<KeptDownloadArea> area(
        new KeptDownloadArea(parent.filePath(name), std::move(lock)));
    QSaveFile note(QDir(area->m_path).filePath(QLatin1String(shareEndNote)));
    if (!note.open(QIODevice::WriteOnly)
        || note.write(shareEnd.toUTC().toString(Qt::ISODate).toLatin1()) < 0 || !note.commit())
        return nullptr;
    return area;
}

KeptDownloadArea::~KeptDownloadArea()
{
    QDir(m_path).removeRecursively();
    // Removed while still locked, so no other process takes over a lock that is going away.
    QFile::remove(m_lock->fileName());
}

QString KeptDownloadArea::partialPath(const QString &fileId, qint64 size) const
{
    return QDir(m_path).filePath(
        digestName(fileId + QLatin1Char(':') + QString::number(size)) + QLatin1String(".part"));
}

void KeptDownloadArea::sweepEnded(const QString &folder, const QDateTime &now)
{
    const QDir parent(folder);
    const QString pattern = QLatin1String(keptPrefix) + QLatin1Char('*');
    for (const QString &lockName :
        parent.entryList({pattern + QLatin1String(lockSuffix)}, QDir::Files)) {
        const QString areaPath = parent.filePath(lockName.chopped(qsizetype(qstrlen(lockSuffix))));
        QFile lock(parent.filePath(lockName));
        if (!lock.open(QIODevice::ReadWrite) || !lockOpenFile(lock)
            || !shareHasEnded(areaPath, now))
            continue;
        QDir(areaPath).removeRecursively();
        lock.remove();
    }
    // An area without a lock file lost its owner between the two removals above.
    for (const QString &areaName : parent.entryList({pattern}, QDir::Dirs)) {
        if (!QFile::exists(parent.filePath(areaName + QLatin1String(lockSuffix))))
            QDir(parent.filePath(areaName)).removeRecursively();
    }
}
