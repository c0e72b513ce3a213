#include "services/files/received_file_placement.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "services/files/download_saver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Enough for any folder a person keeps; past it something else is wrong.
constexpr int mostNumberedNames = 10000;

// Renames without ever replacing: fails with EEXIST when the name is taken, atomically.
int moveWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
        == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // File systems without that flag still make hard links, which never replace either.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

// A copy of the download in folder, for a download on another file system: what appears
// under the file's name is then always complete, even if the copy is cut short.
std::unique_ptr<QTemporaryFile> copyBeside(const QString &downloadedPath, const QString &folder)
{
    constexpr qint64 chunkBytes = 1024 * 1024;
    auto copy = std::make_unique<QTemporaryFile>(
        QDir(folder).filePath(QStringLiteral(".tavilo-share-XXXXXX.part")));
    QFile original(downloadedPath);
    if (!original.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("The received file could not be read."),
            downloadedPath, original.errorString());
    if (!copy->open())
        throw FileSystemError(
            QStringLiteral("The received file could not be copied."), folder, copy->errorString());
    while (!original.atEnd()) {
        const QByteArray chunk = original.read(chunkBytes);
        if (chunk.isEmpty() || copy->write(chunk) != chunk.size())
            throw FileSystemError(QStringLiteral("The received file could not be copied."), folder,
                copy->errorString());
    }
    if (!copy->flush())
        throw FileSystemError(
            QStringLiteral("The received file could not be copied."), folder, copy->errorString());
    return copy;
}

} // namespace

QString placeReceivedFile(
    const QString &folder, const QString &relativePath, const QString &downloadedPath)
{
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString target = QDir(root).filePath(relativePath);
    const QString parent = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(parent))
        throw FileSystemError(QStringLiteral("The folder could not be created."), parent);
    // A link kept in the output folder may lead elsewhere; nothing a peer names goes there.
    if (!isResolvedInsideRoot(root, QFileInfo(parent).canonicalFilePath()))
        throw FileSystemError(
            QStringLiteral("The folder leads outside the output folder."), parent);

    std::unique_ptr<QTemporaryFile> copy;
    const QString name = QFileInfo(target).fileName();
    for (int counter = 1; counter <= mostNumberedNames; ++counter) {
        const QString candidate
            = QDir(parent).filePath(counter == 1 ? name : numberedName(name, counter));
        const int error = moveWithoutReplacing(copy ? copy->fileName() : downloadedPath, candidate);
        if (error == 0) {
            if (copy) {
                copy->setAutoRemove(false);
                QFile::remove(downloadedPath);
            }
            giveNewFileMode(QFile::encodeName(candidate).constData());
            return QDir(root).relativeFilePath(candidate);
        }
        if (error == EXDEV && !copy) {
            copy = copyBeside(downloadedPath, parent);
            --counter;
        } else if (error != EEXIST) {
            throw FileSystemError(QStringLiteral("The received file could not be saved."),
                candidate, QString::fromLocal8Bit(std::strerror(error)));
        }
    }
    throw FileSystemError(QStringLiteral("Every numbered form of the name is in use."), target);
}
