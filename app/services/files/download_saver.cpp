#include "services/files/download_saver.h"

#include "domain/errors.h"
#include "domain/secure_token.h"
#include "platform/dialogs/file_dialogs.h"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Bytes of randomness in the name of the copy staged beside the target.
constexpr int stagingNameBytes = 6;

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

} // namespace

void moveReplacing(const QString &source, const QString &target)
{
    const fs::path from = nativePath(source);
    const fs::path to = nativePath(target);
    std::error_code error;
    fs::rename(from, to, error);
    if (!error)
        return;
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
    if (error) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        throwFileSystemError("Cannot save file", target, error);
    }
    fs::remove(from, error);
}

NativeDownloadSaver::NativeDownloadSaver(FileDialogs &dialogs)
    : m_dialogs(dialogs)
{
}

QCoro::Task<bool> NativeDownloadSaver::saveDownloadedFile(
    QString fileName, QString completedTempFile)
{
    std::optional<QString> target;
    try {
        target = co_await m_dialogs.saveFile(QStringLiteral("Save ") + fileName, fileName);
    } catch (...) {
        std::error_code ignored;
        fs::remove(nativePath(completedTempFile), ignored);
        throw;
    }
    if (!target || target->isEmpty()) {
        std::error_code ignored;
        fs::remove(nativePath(completedTempFile), ignored);
        co_return false;
    }
    moveReplacing(completedTempFile, *target);
    co_return true;
}
