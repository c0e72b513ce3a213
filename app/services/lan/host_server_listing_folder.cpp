#include "services/lan/host_server_listing_folder.h"

#include "domain/errors.h"
#include "platform/http/usable_cpus.h"

#include <QByteArrayView>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// A stat call costs a few microseconds, so in a folder of thousands of files they are most of
// the listing's time; past this many children they are spread over a few threads.
constexpr std::size_t parallelStatThreshold = 1024;
constexpr unsigned maxStatThreads = 4;
// Children a thread takes at a time.
constexpr std::size_t statBatchSize = 256;

// Only what a row shows: a folder of 100,000 children holds a whole struct stat 100,000 times
// otherwise.
struct Child
{
    std::string name;
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSecs = 0;
    bool present = false;
};

// Reads every child's file status relative to the open folder: no path lookup from the root
// per child, and no link followed.
void statChildren(int folderFd, std::vector<Child> &children)
{
    std::atomic<std::size_t> next {0};
    const auto work = [&] {
        for (;;) {
            const std::size_t begin = next.fetch_add(statBatchSize);
            if (begin >= children.size())
                return;
            const std::size_t end = std::min(children.size(), begin + statBatchSize);
            for (std::size_t i = begin; i < end; ++i) {
                Child &child = children[i];
                struct stat info;
                child.present
                    = fstatat(folderFd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
                if (child.present) {
                    child.mode = info.st_mode;
                    child.size = std::uint64_t(info.st_size);
                    child.modifiedSecs = std::int64_t(info.st_mtim.tv_sec);
                }
            }
        }
    };
    std::vector<std::jthread> helpers;
    if (children.size() >= parallelStatThreshold) {
        const unsigned threads = std::clamp(unsigned(usableCpuCount()), 2u, maxStatThreads);
        try {
            for (unsigned i = 1; i < threads; ++i)
                helpers.emplace_back(work);
        } catch (const std::system_error &) {
            // Without more threads the calling one still reads every child.
        }
    }
    work();
}

struct DirCloser
{
    void operator()(DIR *dir) const { closedir(dir); }
};

bool isAddressableName(std::string_view name)
{
    return name.find('\\') == std::string_view::npos && QByteArrayView(name).isValidUtf8();
}

} // namespace

std::vector<BrowserEntry> readBrowserFolder(int fd)
{
    const std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        const int error = errno;
        close(fd);
        throw FileSystemError(QStringLiteral("Cannot read directory"), QString(),
            QString::fromLocal8Bit(std::strerror(error)));
    }

    std::vector<Child> children;
    while (const dirent *child = readdir(dir.get())) {
        const std::string_view name(child->d_name);
        if (name == "." || name == ".." || child->d_type == DT_LNK || !isAddressableName(name))
            continue;
        children.push_back({std::string(name)});
    }
    statChildren(fd, children);

    std::vector<BrowserEntry> entries;
    entries.reserve(children.size());
    for (Child &child : children) {
        // A child that vanished meanwhile is left out; so are links, which the directory
        // entry's type does not name on every file system, and devices, sockets and pipes.
        const bool isDirectory = S_ISDIR(child.mode);
        if (!child.present || (!isDirectory && !S_ISREG(child.mode)))
            continue;
        entries.push_back({std::move(child.name), isDirectory, child.size, child.modifiedSecs});
    }
    return entries;
}

BrowserEntry readBrowserFile(const QString &displayName, const QString &filePath)
{
    BrowserEntry entry {displayName.toStdString(), false, 0, 0};
    struct stat info;
    if (stat(QFile::encodeName(filePath).constData(), &info) == 0) {
        entry.size = std::uint64_t(info.st_size);
        entry.modifiedSecs = std::int64_t(info.st_mtim.tv_sec);
    }
    return entry;
}
