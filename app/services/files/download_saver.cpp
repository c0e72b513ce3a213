/*
 * Moves a finished download from its temporary file to where the user wants it: a single target
 * from a save dialog, or a relative path inside a chosen folder. The saver takes over the
 * temporary file, and cancelling or failing deletes it, so a caller cannot retry with the same
 * file. Failures reach the caller as exceptions, a cancelled dialog as an empty optional.
 */
#include "services/files/download_saver.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "domain/secure_token.h"
#include "platform/dialogs/file_dialogs.h"
#include "services/files/received_file_placement.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <mutex>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

// Bytes of randomness in the name of the copy staged beside the target.
constexpr int stagingNameBytes = 6;

// Goes through UTF-16 so that names outside the local 8-bit encoding survive on Windows.
fs::path nativePath(const QString &path)
{
    return fs::path(path.toStdU16String());
}

[[noreturn]] void throwFileSystemError(
    const char *message, const QString &path, const std::error_code &error)
{
    throw FileSystemError(
        QString::fromLatin1(message), path, QString::fromLocal8Bit(error.message()));
}

// Drops its own error, because callers are already handling a cancel or another failure.
void removeQuietly(const QString &path)
{
    std::error_code ignored;
    fs::remove(nativePath(path), ignored);
}

#ifdef Q_OS_UNIX
mode_t currentUmask()
{
    // Reading the mask through umask() means setting it, which races with other threads
    // creating files; Linux shows it without that.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            // The value is octal: "0022" is read as 022, which makes a new file's mode 0666 & ~022
            // = 0644.
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(mask);
        }
    }
    // Keeps two callers of this function apart; otherwise one could read the other's temporary 0
    // as the real mask.
    static std::mutex umaskMutex;
    std::lock_guard guard(umaskMutex);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
#endif

} // namespace

// Temporary files are often readable by their owner only, so the mode becomes what a newly created
// file would get. An error is ignored: the file then keeps its old mode.
void giveNewFileMode(const fs::path &file)
{
#ifdef Q_OS_UNIX
    std::error_code ignored;
    fs::permissions(file, fs::perms(0666 & ~currentUmask()), fs::perm_options::replace, ignored);
#else
    Q_UNUSED(file);
#endif
}

void moveReplacing(const QString &source, const QString &target)
{
    const fs::path from = nativePath(source);
    const fs::path to = nativePath(target);
    // Done before the move, since a rename keeps the mode and the copy below takes it over from
    // the source.
    giveNewFileMode(from);
    std::error_code error;
    fs::rename(from, to, error);
    if (!error)
        return;
    // Only a move between file systems can be solved by copying; other errors are final.
    if (error != std::errc::cross_device_link)
        throwFileSystemError("Cannot save file", target, error);

    // Across file systems: copy beside the target first, so the target is replaced in one step
    // and never left half written.
    const fs::path staging = to.parent_path()
        / ("." + to.filename().string() + "." + secureToken(stagingNameBytes).toStdString()
            + ".part");
    fs::copy_file(from, staging, fs::copy_options::overwrite_existing, error);
    if (!error)
        fs::rename(staging, to, error);
    // Covers a failed copy and a failed rename alike. The removal uses its own error code, so the
    // first error is the one reported.
    if (error) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        throwFileSystemError("Cannot save file", target, error);
    }
    // The target is complete by now, so a leftover source is not treated as a failure.
    fs::remove(from, error);
}

NativeDownloadSaver::NativeDownloadSaver(FileDialogs &dialogs)
    : m_dialogs(dialogs)
{
}

// The names are taken by value because the coroutine outlives the call, and references could
// dangle while the dialog is open.
QCoro::Task<std::optional<QString>> NativeDownloadSaver::saveDownloadedFile(
    QString fileName, QString completedTempFile)
{
    std::optional<QString> target;
    try {
        target = co_await m_dialogs.saveFile(QStringLiteral("Save ") + fileName, fileName);
    } catch (...) {
        removeQuietly(completedTempFile);
        throw;
    }
    if (!target || target->isEmpty()) {
        removeQuietly(completedTempFile);
        co_return std::nullopt;
    }
    try {
        moveReplacing(completedTempFile, *target);
    } catch (...) {
        removeQuietly(completedTempFile);
        throw;
    }
    co_return target;
}

QCoro::Task<std::optional<QString>> NativeDownloadSaver::chooseSaveFolder(int fileCount)
{
    co_return co_await m_dialogs.pickSaveFolder(
        QStringLiteral("Choose a folder for the %1 files").arg(fileCount));
}

QString NativeDownloadSaver::saveIntoFolder(
    const QString &folder, const QString &relativePath, const QString &completedTempFile)
{
    try {
        // Checked before anything is placed, and inside the try block, so a refused path also
        // deletes the temporary file.
        if (const std::optional<QString> problem = peerRelativePathProblem(relativePath))
            throw FileSystemError(
                QStringLiteral("The file cannot be saved under its path: %1").arg(*problem),
                relativePath);
        return QDir(folder).filePath(placeReceivedFile(folder, relativePath, completedTempFile));
    } catch (...) {
        removeQuietly(completedTempFile);
        throw;
    }
}
