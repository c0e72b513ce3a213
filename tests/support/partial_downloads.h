#pragma once

#include <QDirIterator>
#include <QStringList>

// Every download in progress a guest keeps below folder, in whatever area it keeps it.
inline QStringList partialDownloadsIn(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, {QStringLiteral("*.part")}, QDir::Files | QDir::Hidden,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}
