#include "received_files.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "services/files/download_saver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Enough for any folder a person keeps; past it something else is wrong.
constexpr int mostNumberedNames = 10000;

QString quoted(const QString &path)
{
    QString shown;
    for (const QChar c : path) {
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

bool isRequested(const QString &relativePath, const QStringList &requested)
{
    if (requested.isEmpty())
        return true;
    return std::any_of(requested.begin(), requested.end(), [&](const QString &request) {
        const QString folder
            = request.endsWith(QLatin1Char('/')) ? request : request + QLatin1Char('/');
        return relativePath == request || relativePath.startsWith(folder);
    });
}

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

ReceivePlan planReceive(const QList<InternetSharedFile> &manifest, const QStringList &requested)
{
    ReceivePlan plan;
    // Every path and folder taken so far, by its letter-case-free form.
    QHash<QString, QString> taken;
    QHash<QString, bool> takenAsFolder;
    QSet<QString> matchedRequests;
    for (const InternetSharedFile &file : manifest) {
        const QString &path = file.relativePath();
        if (!isRequested(path, requested))
            continue;
        for (const QString &request : requested) {
            if (isRequested(path, {request}))
                matchedRequests.insert(request);
        }
        if (const auto problem = peerRelativePathProblem(path)) {
            plan.refusals.append(QStringLiteral("Refused %1: %2.").arg(quoted(path), *problem));
            continue;
        }
        const QStringList names = path.split(QLatin1Char('/'));
        std::optional<QString> clash;
        QString prefix;
        for (qsizetype i = 0; i < names.size() && !clash; ++i) {
            prefix += (i > 0 ? QStringLiteral("/") : QString()) + names.at(i);
            const bool folder = i + 1 < names.size();
            const auto existing = taken.constFind(prefix.toCaseFolded());
            if (existing == taken.constEnd())
                continue;
            if (*existing != prefix)
                clash = QStringLiteral("it differs from %1 only in letter case")
                            .arg(quoted(*existing));
            else if (!folder || !takenAsFolder.value(existing.key()))
                clash = QStringLiteral("%1 is both a file and a folder").arg(quoted(prefix));
        }
        if (clash) {
            plan.refusals.append(QStringLiteral("Refused %1: %2.").arg(quoted(path), *clash));
            continue;
        }
        prefix.clear();
        for (qsizetype i = 0; i < names.size(); ++i) {
            prefix += (i > 0 ? QStringLiteral("/") : QString()) + names.at(i);
            taken.insert(prefix.toCaseFolded(), prefix);
            takenAsFolder.insert(prefix.toCaseFolded(), i + 1 < names.size());
        }
        plan.files.append(file);
    }
    for (const QString &request : requested) {
        if (!matchedRequests.contains(request))
            plan.unmatched.append(request);
    }
    return plan;
}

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
