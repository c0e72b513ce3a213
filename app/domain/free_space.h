#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// Free bytes on the file system that holds folder (or, while it does not exist yet, its
// nearest existing parent); none when the system cannot tell.
std::optional<qint64> freeBytesAt(const QString &folder);

// Throws StateError with the amount missing when needed bytes exceed available ones; nothing
// when available is unknown.
void requireFreeSpace(std::optional<qint64> available, qint64 needed);
