/*
 * Reads what a browser listing needs to know about a shared folder's children or a single file:
 * name, kind, size and modification time. Children are examined relative to the open folder, and
 * only regular files and folders with addressable names are returned, in the order the system
 * gives them.
 */
#include "services/host_server_listing_folder.h"

#include "domain/errors.h"

#include <QByteArrayView>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirCloser
{
    // closedir also closes the descriptor given to fdopendir, so fd is closed by hand only when
    // fdopendir failed.
    void operator()(DIR *dir) const { closedir(dir); }
};

bool isAddressableName(std::string_view name)
{
    return name.find('\\') == std::string_view::npos && QByteArrayView(name).isValidUtf8();
}

} // namespace

std::vector<BrowserEntry> readBrowserFolder(const QString &folderPath)
{
    const QByteArray nativePath = QFile::encodeName(folderPath);
    const int fd = open(nativePath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw FileSystemError(QStringLiteral("Cannot read directory"), folderPath,
            QString::fromLocal8Bit(std::strerror(error)));
    }
    const std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        // Saved first, because close may change errno.
        const int error = errno;
        close(fd);
        throw FileSystemError(QStringLiteral("Cannot read directory"), folderPath,
            QString::fromLocal8Bit(std::strerror(error)));
    }

    std::vector<BrowserEntry> entries;
    while (const dirent *child = readdir(dir.get())) {
        const std::string_view name(child->d_name);
        // Some file systems report DT_UNKNOWN for every child; a link that passes here is dropped
        // below, being neither a folder nor a regular file.
        if (name == "." || name == ".." || child->d_type == DT_LNK || !isAddressableName(name))
            continue;
        // Relative to the open folder: no path lookup per child, and no link followed.
        struct stat info;
        // A child removed since it was read is left out rather than failing the listing.
        if (fstatat(fd, child->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool isDirectory = S_ISDIR(info.st_mode);
        if (!isDirectory && !S_ISREG(info.st_mode))
            continue;
        entries.push_back({std::string(name), isDirectory, std::uint64_t(info.st_size),
            std::int64_t(info.st_mtim.tv_sec)});
    }
    return entries;
}

BrowserEntry readBrowserFile(const QString &displayName, const QString &filePath)
{
    BrowserEntry entry {displayName.toStdString(), false, 0, 0};
    struct stat info;
    // Unlike the folder listing, this follows a link. If the file cannot be examined, the entry
    // keeps size 0 and time 0.
    if (stat(QFile::encodeName(filePath).constData(), &info) == 0) {
        entry.size = std::uint64_t(info.st_size);
        entry.modifiedSecs = std::int64_t(info.st_mtim.tv_sec);
    }
    return entry;
}
