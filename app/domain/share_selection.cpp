/*
 * Builds a selection of files or of a folder, filling one path field and leaving the other empty.
 * The label is derived from the path text alone, without looking at the disk.
 */
#include "domain/share_selection.h"

#include "domain/errors.h"

ShareSelection::ShareSelection(ShareSelectionKind kind, QString displayName, QString folderPath,
                               QStringList filePaths)
    : m_kind(kind)
    , m_displayName(std::move(displayName))
    , m_folderPath(std::move(folderPath))
    , m_filePaths(std::move(filePaths))
{
}

ShareSelection ShareSelection::fromOriginalFiles(const QStringList &sourceReferences)
{
    // This must precede the label, since first() needs a non-empty list.
    if (sourceReferences.isEmpty())
        throw InvalidArgumentError(QStringLiteral("Must not be empty"),
                                   QStringLiteral("sourceReferences"));
    const QString label = sourceReferences.size() == 1
        ? pathBasename(sourceReferences.first())
        : QStringLiteral("%1 selected files").arg(sourceReferences.size());
    return ShareSelection(ShareSelectionKind::Files, label, {}, sourceReferences);
}

ShareSelection ShareSelection::fromOriginalFolder(const QString &path)
{
    // "/data/Photos/" gives "Photos" because empty names are dropped; "/" has no names and takes
    // the fallback label.
    const QStringList pieces = pathNames(path);
    const QString label = pieces.isEmpty() ? QStringLiteral("Selected folder") : pieces.last();
    return ShareSelection(ShareSelectionKind::Folder, label, path, {});
}
