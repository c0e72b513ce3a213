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
#include <unordered_map>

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

bool isListed(const Child &child)
{
    // A child that vanished meanwhile is left out; so are links, which the directory entry's
    // type does not name on every file system, and devices, sockets and pipes.
    return child.present && (S_ISDIR(child.mode) || S_ISREG(child.mode));
}

BrowserEntry entryOf(Child &child)
{
    return {std::move(child.name), S_ISDIR(child.mode), child.size, child.modifiedSecs};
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
        if (isListed(child))
            entries.push_back(entryOf(child));
    }
    return entries;
}

void updateBrowserEntries(
    int folderFd, std::vector<BrowserEntry> &entries, const std::vector<std::string> &names)
{
    std::vector<Child> children;
    for (const std::string &name : names) {
        if (name != "." && name != ".." && isAddressableName(name))
            children.push_back({name});
    }
    statChildren(folderFd, children);
    std::unordered_map<std::string_view, Child *> byName;
    for (Child &child : children)
        byName.emplace(child.name, &child);
    // In place, so that a child read again unchanged leaves the entries equal to the kept ones.
    std::erase_if(entries, [&](BrowserEntry &entry) {
        const auto it = byName.find(entry.name);
        if (it == byName.end())
            return false;
        Child &child = *it->second;
        byName.erase(it);
        if (!isListed(child))
            return true;
        entry = entryOf(child);
        return false;
    });
    // Those still unmatched are new.
    for (Child &child : children) {
        if (byName.contains(child.name) && isListed(child))
            entries.push_back(entryOf(child));
    }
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
