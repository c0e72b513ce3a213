#pragma once

#include <QString>
#include <optional>

// Why relativePath cannot be placed below folder without passing through a link or a file that
// is already there; none when it can (missing folders are made when the file is placed). The
// relative path must have passed peerRelativePathProblem.
std::optional<QString> placementProblem(const QString &folder, const QString &relativePath);

// Moves a completed download to relativePath below folder, making the folders on the way
// without following a link anywhere below folder. Nothing is replaced: a name in use gets
// " (2)", " (3)", ... before its extension. Returns the path used, relative to folder. Throws
// FileSystemError, leaving the download where it was.
QString placeReceivedFile(
    const QString &folder, const QString &relativePath, const QString &downloadedPath);
