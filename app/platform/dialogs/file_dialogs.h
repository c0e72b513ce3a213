#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

// The platform's open-file, pick-folder and save-file dialogs. Every call completes when its
// dialog closes; a cancelled dialog is an empty result, never an error.
class FileDialogs
{
public:
    virtual ~FileDialogs() = default;

    // Several files of any type; the chosen paths in the dialog's order, empty when cancelled.
    virtual QCoro::Task<QStringList> openFiles(QString title) = 0;
    // One folder. Both pickers start where the last pick was made, else in the home folder.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString title) = 0;
    // A folder to save into, starting in the download folder.
    virtual QCoro::Task<std::optional<QString>> pickSaveFolder(QString title) = 0;
    // A path to save under, proposing the last name of a name a peer sent (none when that name
    // is unusable); asks before an existing file is replaced.
    virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString proposedName) = 0;
};
