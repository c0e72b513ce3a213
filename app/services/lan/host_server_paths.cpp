/*
 * Checks a guest's path as text, then, in a separate step, where an entry really lies on disk. The
 * text check cannot see links, so a path it accepts may still lead outside the root until
 * isInsideRoot has resolved it.
 */
#include "services/lan/host_server_paths.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "services/lan/host_server_share.h"

#include <QFileInfo>

QStringList validateRelativePath(const QString &text)
{
    if (text.isEmpty())
        return {};
    QString path = text;
    // Comes before the checks, so that "..\x" is split and refused just as "../x" is.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool driveLetter = path.size() >= 2 && path[1] == u':'
        && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (path.startsWith(QLatin1Char('/')) || driveLetter)
        throw MalformedRequestError("Absolute path");
    const QStringList pieces = path.split(QLatin1Char('/'));
    for (const QString &piece : pieces) {
        // The split keeps empty pieces, so "a//b" and "a/" are refused here.
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")
            || piece.contains(QChar(u'\0')))
            throw MalformedRequestError("Invalid path name");
    }
    return pieces;
}

bool isInsideRoot(const QString &root, const QString &entryPath)
{
    const QString resolved = QFileInfo(entryPath).canonicalFilePath();
    return !resolved.isEmpty() && isResolvedInsideRoot(root, resolved);
}
