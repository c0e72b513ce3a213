/*
 * Keeps one small JSON file per share and destination folder, recording which files were placed
 * and under what names. The constructor derives the journal's path and loads its entries; lookups
 * answer from those entries after checking the disk, and each new placement rewrites the whole
 * journal. The sweep needs no instance: it reads the end time stored in each journal and deletes
 * those that are over.
 */
#include "received_journal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

constexpr auto journalFolderName = "received";
constexpr auto shareEndKey = "shareEnds";
constexpr auto filesKey = "files";
// A journal is a few lines per file; anything much larger is not one of ours.
constexpr qint64 largestJournal = 64 * 1024 * 1024;

QJsonObject readJournal(const QString &path)
{
    QFile file(path);
    // A missing file, an oversized one or broken JSON gives an empty object, which reads as
    // nothing received yet.
    if (!file.open(QIODevice::ReadOnly) || file.size() > largestJournal)
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString entryKey(const InternetSharedFile &file)
{
    return file.id() + QLatin1Char(':') + QString::number(file.size());
}

} // namespace

ReceivedJournal::ReceivedJournal(const QString &cacheFolder, const QString &shareId,
    const QString &destination, const QDateTime &shareEnd)
    : m_destination(QFileInfo(destination).canonicalFilePath())
    , m_shareEnd(shareEnd)
{
    // The canonical path is empty while the folder does not exist.
    if (m_destination.isEmpty())
        m_destination = QFileInfo(destination).absoluteFilePath();
    // The same share received into another folder gets its own journal. Hashing makes a name of 32
    // hex digits, whatever characters the folder's path holds.
    const QString key = shareId + QLatin1Char('\n') + m_destination;
    m_path = QDir(cacheFolder)
                 .filePath(QLatin1String(journalFolderName) + QLatin1Char('/')
                     + QString::fromLatin1(
                         QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256)
                             .toHex()
                             .left(32))
                     + QLatin1String(".json"));
    m_placed = readJournal(m_path).value(QLatin1String(filesKey)).toObject();
}

std::optional<QString> ReceivedJournal::placedName(const InternetSharedFile &file) const
{
    const QJsonObject entry = m_placed.value(entryKey(file)).toObject();
    if (entry.value(QLatin1String("path")).toString() != file.relativePath())
        return std::nullopt;
    const QString placed = entry.value(QLatin1String("placed")).toString();
    // A copy since deleted, replaced by a link or cut short does not count, so the file is fetched
    // again.
    const QFileInfo found(QDir(m_destination).filePath(placed));
    if (placed.isEmpty() || !found.isFile() || found.isSymLink() || found.size() != file.size())
        return std::nullopt;
    return placed;
}

void ReceivedJournal::notePlaced(const InternetSharedFile &file, const QString &placedName)
{
    m_placed.insert(
        entryKey(file), QJsonObject {{"path", file.relativePath()}, {"placed", placedName}});
    save();
}

void ReceivedJournal::save() const
{
    if (!QDir().mkpath(QFileInfo(m_path).path()))
        return;
    // QSaveFile replaces the old journal only on commit, so a kill or a failed write leaves the
    // previous one whole.
    QSaveFile file(m_path);
    const QJsonObject journal {
        {shareEndKey, m_shareEnd.toUTC().toString(Qt::ISODate)}, {filesKey, m_placed}};
    if (file.open(QIODevice::WriteOnly)
        && file.write(QJsonDocument(journal).toJson(QJsonDocument::Compact)) >= 0)
        file.commit();
}

void ReceivedJournal::sweepEnded(const QString &cacheFolder, const QDateTime &now)
{
    const QDir folder(QDir(cacheFolder).filePath(QLatin1String(journalFolderName)));
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QString path = folder.filePath(name);
        const QDateTime end = QDateTime::fromString(
            readJournal(path).value(QLatin1String(shareEndKey)).toString(), Qt::ISODate);
        // A journal without a readable end time goes too, as nothing else would ever expire it.
        if (!end.isValid() || end <= now)
            QFile::remove(path);
    }
}
