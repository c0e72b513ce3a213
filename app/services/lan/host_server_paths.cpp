#include "services/lan/host_server_paths.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "services/lan/host_server_share.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {

QString candidatePath(const QString &root, const QStringList &relativePath)
{
    if (relativePath.isEmpty())
        return root;
    const QString separator = root.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return root + separator + relativePath.join(QLatin1Char('/'));
}

enum class EntryKind { File, Directory };

QString safeEntry(const QString &root, const QStringList &relativePath, EntryKind kind)
{
    const QString candidate = candidatePath(root, relativePath);
    const QFileInfo info(candidate);
    const bool present = kind == EntryKind::File ? info.isFile() : info.isDir();
    if (!present)
        throw FileSystemError(kind == EntryKind::File ? QStringLiteral("Missing file")
                                                      : QStringLiteral("Missing directory"),
            candidate);
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        throw FileSystemError(QStringLiteral("Cannot resolve path"), candidate);
    if (!isResolvedInsideRoot(root, resolved))
        throw MalformedRequestError("Path outside the share");
    return resolved;
}

} // namespace

QStringList validateRelativePath(const QString &text)
{
    if (text.isEmpty())
        return {};
    QString path = text;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression driveLetter(QStringLiteral("^[A-Za-z]:"));
    if (path.startsWith(QLatin1Char('/')) || driveLetter.match(path).hasMatch())
        throw MalformedRequestError("Absolute path");
    const QStringList pieces = path.split(QLatin1Char('/'));
    for (const QString &piece : pieces) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")
            || piece.contains(QChar(u'\0')))
            throw MalformedRequestError("Invalid path name");
    }
    return pieces;
}

QString safeFile(const QString &root, const QStringList &relativePath)
{
    return safeEntry(root, relativePath, EntryKind::File);
}

QString safeDirectory(const QString &root, const QStringList &relativePath)
{
    return safeEntry(root, relativePath, EntryKind::Directory);
}

bool isInsideRoot(const QString &root, const QString &entryPath)
{
    const QString resolved = QFileInfo(entryPath).canonicalFilePath();
    return !resolved.isEmpty() && isResolvedInsideRoot(root, resolved);
}
