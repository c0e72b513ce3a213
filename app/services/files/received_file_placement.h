#pragma once

#include <QString>

// Moves a completed download to relativePath below folder, making the folders on the way.
// Nothing is replaced: a name in use gets " (2)", " (3)", ... before its extension. Returns the
// path used, relative to folder. Throws FileSystemError, leaving the download where it was.
// The relative path must have passed peerRelativePathProblem.
QString placeReceivedFile(
    const QString &folder, const QString &relativePath, const QString &downloadedPath);
