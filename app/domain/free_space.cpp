/*
 * Measures the space where a folder is or will be, and turns a shortfall into an error. An unknown
 * amount passes.
 */
#include "domain/free_space.h"

#include "domain/byte_size.h"
#include "domain/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

std::optional<qint64> freeBytesAt(const QString &folder)
{
    QDir existing(QFileInfo(folder).absoluteFilePath());
    // With only /a existing, /a/b/c climbs to /a/b and then /a; the root ends the climb.
    while (!existing.exists() && !existing.isRoot())
        existing.setPath(QFileInfo(existing.absolutePath()).absolutePath());
    const QStorageInfo storage(existing.absolutePath());
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    return storage.bytesAvailable();
}

void requireFreeSpace(std::optional<qint64> available, qint64 needed)
{
    // Needing exactly what is available is accepted.
    if (available && needed > *available)
        throw StateError(QStringLiteral("Not enough free space for this file: %1 more needed.")
                             .arg(formatSize(needed - *available)));
}
