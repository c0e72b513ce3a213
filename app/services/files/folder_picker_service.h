#pragma once

#include "domain/share_selection.h"

#include <QCoro/QCoroTask>
#include <optional>

class FileDialogs;

// Lets the host choose what to share. A cancelled dialog is none, never an error; an error of
// the dialog itself reaches the caller unchanged.
class FolderPickerService
{
public:
    virtual ~FolderPickerService() = default;
    // One or more files, in the dialog's order.
    virtual QCoro::Task<std::optional<ShareSelection>> pickOriginalFiles() = 0;
    virtual QCoro::Task<std::optional<ShareSelection>> pickOriginalFolder() = 0;
};

// The pickers on the platform's dialogs.
class NativeFolderPickerService : public FolderPickerService
{
public:
    explicit NativeFolderPickerService(FileDialogs &dialogs);

    QCoro::Task<std::optional<ShareSelection>> pickOriginalFiles() override;
    QCoro::Task<std::optional<ShareSelection>> pickOriginalFolder() override;

    static constexpr char filesTitle[] = "Choose files to share";
    static constexpr char folderTitle[] = "Choose a folder to share";

private:
    FileDialogs &m_dialogs;
};
