/*
 * Turns the answers of the platform's file and folder dialogs into a ShareSelection. Each pick
 * awaits its dialog, then maps an answer without a usable path to none.
 */
#include "services/files/folder_picker_service.h"

#include "platform/dialogs/file_dialogs.h"

NativeFolderPickerService::NativeFolderPickerService(FileDialogs &dialogs)
    : m_dialogs(dialogs)
{
}

QCoro::Task<std::optional<ShareSelection>> NativeFolderPickerService::pickOriginalFiles()
{
    QStringList paths = co_await m_dialogs.openFiles(QString::fromLatin1(filesTitle));
    // Empty paths go before the emptiness check, so a list holding nothing else also counts as
    // none.
    paths.removeIf([](const QString &path) { return path.isEmpty(); });
    if (paths.isEmpty())
        co_return std::nullopt;
    co_return ShareSelection::fromOriginalFiles(paths);
}

QCoro::Task<std::optional<ShareSelection>> NativeFolderPickerService::pickOriginalFolder()
{
    const std::optional<QString> path
        = co_await m_dialogs.pickFolder(QString::fromLatin1(folderTitle));
    if (!path || path->isEmpty())
        co_return std::nullopt;
    co_return ShareSelection::fromOriginalFolder(*path);
}
