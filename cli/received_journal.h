#pragma once

#include "domain/internet_shared_file.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

// What the receives of one share into one folder have placed there. Placement never overwrites,
// so a receive run again after a stop or a kill would put a second copy beside every file it
// fetched again; it skips those it finds here instead. Kept under the cache folder until the
// share has ended.
class ReceivedJournal
{
public:
    ReceivedJournal(const QString &cacheFolder, const QString &shareId, const QString &destination,
        const QDateTime &shareEnd);

    // Where an earlier receive placed this file, relative to the destination, when it is still
    // there whole.
    std::optional<QString> placedName(const InternetSharedFile &file) const;
    // Best effort: a journal that cannot be written costs a second copy at most.
    void notePlaced(const InternetSharedFile &file, const QString &placedName);

    // Removes the journals under cacheFolder of shares that have ended.
    static void sweepEnded(const QString &cacheFolder, const QDateTime &now);

private:
    void save() const;

    QString m_path;
    QString m_destination;
    QDateTime m_shareEnd;
    QJsonObject m_placed;
};
