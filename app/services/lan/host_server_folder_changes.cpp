#include "services/lan/host_server_folder_changes.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace {

// Everything that changes what a folder's page shows; opens and reads change nothing.
constexpr std::uint32_t changeEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t eventBufferBytes = 16 * 1024;

// File systems that another machine (or a user-space server) may change without the kernel
// here hearing of it.
bool changesMayGoUnreported(int folderFd)
{
    struct statfs info
    {
    };
    if (::fstatfs(folderFd, &info) != 0)
        return true;
    constexpr std::int64_t unreported[] = {
        0x6969, // NFS
        0x517B, // SMB
        static_cast<std::int64_t>(0xFF534D42), // CIFS
        static_cast<std::int64_t>(0xFE534D42), // SMB2
        0x65735546, // FUSE
        0x00C36400, // Ceph
        0x01021997, // 9P
        0x5346414F, // AFS
        0x73757245, // Coda
        0x47504653, // GPFS
        0x01161970, // GFS2
        0x7461636F, // OCFS2
    };
    const auto type = static_cast<std::int64_t>(info.f_type);
    for (const std::int64_t other : unreported) {
        if (type == other)
            return true;
    }
    return false;
}

} // namespace

FolderChanges::FolderChanges() = default;

FolderChanges::~FolderChanges()
{
    if (m_events >= 0)
        ::close(m_events);
}

std::shared_ptr<const FolderChanges::Mark> FolderChanges::watch(int folderFd)
{
    struct stat folder
    {
    };
    if (::fstat(folderFd, &folder) != 0 || changesMayGoUnreported(folderFd))
        return nullptr;
    // The open folder itself, whatever its path has become meanwhile.
    std::array<char, 32> path {};
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", folderFd);
    std::lock_guard lock(m_mutex);
    // Taken when first needed: a user has only so many, and a share may never list a folder.
    if (m_events < 0 && !std::exchange(m_triedEvents, true))
        m_events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_events < 0)
        return nullptr;
    takeEvents();
    const int watch = ::inotify_add_watch(m_events, path.data(), changeEvents);
    if (watch < 0)
        return nullptr;
    Watched &watched = m_watched[watch];
    ++watched.marks;
    return std::make_shared<const Mark>(*this, watch, std::uint64_t(folder.st_dev),
        std::uint64_t(folder.st_ino), watched.changes, m_overflows, Clock::now());
}

FolderChanges::Since FolderChanges::changedSince(
    const Mark &mark, int folderFd, Clock::time_point now)
{
    struct stat folder
    {
    };
    if (now - mark.m_readWholeAt >= trustedFor || ::fstat(folderFd, &folder) != 0
        || std::uint64_t(folder.st_dev) != mark.m_device
        || std::uint64_t(folder.st_ino) != mark.m_inode)
        return {};
    std::lock_guard lock(m_mutex);
    takeEvents();
    const auto it = m_watched.find(mark.m_watch);
    if (it == m_watched.end() || m_overflows != mark.m_overflowsSeen)
        return {};
    Watched &watched = it->second;
    if (watched.changes == mark.m_changesSeen)
        return {Since::Kind::nothing, {}, nullptr};
    if (mark.m_changesSeen < watched.unnamedUpTo)
        return {};
    Since since {Since::Kind::named, {}, nullptr};
    for (const auto &[name, at] : watched.namedAt) {
        if (at > mark.m_changesSeen)
            since.names.push_back(name);
    }
    ++watched.marks;
    since.mark = std::make_shared<const Mark>(*this, mark.m_watch, mark.m_device, mark.m_inode,
        watched.changes, m_overflows, mark.m_readWholeAt);
    return since;
}

// With the lock held.
void FolderChanges::takeEvents()
{
    alignas(inotify_event) std::array<char, eventBufferBytes> buffer;
    for (;;) {
        const ssize_t n = ::read(m_events, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                ++m_overflows;
                continue;
            }
            const auto it = m_watched.find(event->wd);
            if (it == m_watched.end())
                continue;
            Watched &watched = it->second;
            ++watched.changes;
            // The name is padded with NULs to the event's length.
            const std::string_view name(event->len > 0 ? event->name : "");
            // An event of the folder itself (its deletion or move, the kernel ending the watch)
            // leaves its children unknown; so do more than a folder's worth of names.
            if (name.empty() || watched.namedAt.size() >= maxNamedChildren) {
                watched.namedAt.clear();
                watched.unnamedUpTo = watched.changes;
                continue;
            }
            watched.namedAt.insert_or_assign(std::string(name), watched.changes);
        }
    }
}

void FolderChanges::release(int watch)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_watched.find(watch);
    if (it == m_watched.end() || --it->second.marks > 0)
        return;
    m_watched.erase(it);
    ::inotify_rm_watch(m_events, watch);
}

FolderChanges::Mark::Mark(FolderChanges &changes, int watch, std::uint64_t device,
    std::uint64_t inode, std::uint64_t changesSeen, std::uint64_t overflowsSeen,
    Clock::time_point readWholeAt)
    : m_changes(changes)
    , m_watch(watch)
    , m_device(device)
    , m_inode(inode)
    , m_changesSeen(changesSeen)
    , m_overflowsSeen(overflowsSeen)
    , m_readWholeAt(readWholeAt)
{
}

FolderChanges::Mark::~Mark()
{
    m_changes.release(m_watch);
}
