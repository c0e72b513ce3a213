#pragma once

#include "domain/path_rules.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace ShareSelectionKinds {
Q_NAMESPACE

enum class ShareSelectionKind { Folder, Files };
Q_ENUM_NS(ShareSelectionKind)

} // namespace ShareSelectionKinds

using ShareSelectionKinds::ShareSelectionKind;

// What the host chose, where it lies: one folder, or files in the order the dialog gave them.
// Paths are kept exactly as given; they are resolved and checked only when a share starts.
class ShareSelection
{
public:
    // Throws InvalidArgumentError for an empty list.
    static ShareSelection fromOriginalFiles(const QStringList &sourceReferences);
    static ShareSelection fromOriginalFolder(const QString &path);

    ShareSelectionKind kind() const { return m_kind; }
    const QString &displayName() const { return m_displayName; }
    // The folder's path; empty for a files selection.
    const QString &folderPath() const { return m_folderPath; }
    // The chosen files' paths; empty for a folder selection. The copy returned is the caller's.
    QStringList filePaths() const { return m_filePaths; }

    friend bool operator==(const ShareSelection &, const ShareSelection &) = default;

private:
    ShareSelection(ShareSelectionKind kind, QString displayName, QString folderPath,
                   QStringList filePaths);

    ShareSelectionKind m_kind;
    QString m_displayName;
    QString m_folderPath;
    QStringList m_filePaths;
};
