#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <filesystem>
#include <optional>

class FileDialogs;

// Saves a received file where the user chooses. The file arrives complete in a temporary file,
// so nothing is held whole in memory; that file is moved into place, or removed on cancel.
class DownloadSaver
{
public:
    virtual ~DownloadSaver() = default;
    // The path saved to (replacing what was there), none when the user cancelled. The
    // temporary file is gone afterwards in every case; a failed move throws FileSystemError.
    virtual QCoro::Task<std::optional<QString>> saveDownloadedFile(
        QString fileName, QString completedTempFile)
        = 0;
    // The folder several files are saved into, asked once for all; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseSaveFolder(int fileCount) = 0;
    // Moves a completed download to the file's relative path below the chosen folder, making
    // its sub-folders and replacing nothing; the path used. Throws FileSystemError, and
    // removes the temporary file.
    virtual QString saveIntoFolder(
        const QString &folder, const QString &relativePath, const QString &completedTempFile)
        = 0;
};

// The saver on the platform's save dialog.
class NativeDownloadSaver : public DownloadSaver
{
public:
    explicit NativeDownloadSaver(FileDialogs &dialogs);

    QCoro::Task<std::optional<QString>> saveDownloadedFile(
        QString fileName, QString completedTempFile) override;
    QCoro::Task<std::optional<QString>> chooseSaveFolder(int fileCount) override;
    QString saveIntoFolder(const QString &folder, const QString &relativePath,
        const QString &completedTempFile) override;

private:
    FileDialogs &m_dialogs;
};

// Moves a file to the target path, replacing it; copies across file systems. The target gets
// the mode of a file newly created by the user. Throws FileSystemError.
void moveReplacing(const QString &source, const QString &target);

// A received file is created private to the user; a saved one gets the access a file the user
// creates there would get (the umask's). Does nothing where the platform has no such mode.
void giveNewFileMode(const std::filesystem::path &file);
