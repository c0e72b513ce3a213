#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

// Tells whether a folder changed since a moment, from the kernel's change events (inotify), so
// that a folder read once need not be read again while nothing in it changes: no entry added,
// removed or renamed, no file in it written or its times or size changed. Where the kernel
// cannot report every change (a network or user-space file system changed from elsewhere, no
// inotify), every folder counts as changed. Any thread.
class FolderChanges
{
public:
    using Clock = std::chrono::steady_clock;

    // A folder unchanged for longer than this is read again all the same: a file written through
    // another hard link, or through a shared mapping, raises no event here.
    static constexpr Clock::duration trustedFor = std::chrono::seconds(5);

    // A folder watched from one moment on; letting go of the last mark of a folder ends its watch.
    class Mark;

    FolderChanges();
    ~FolderChanges();
    FolderChanges(const FolderChanges &) = delete;
    FolderChanges &operator=(const FolderChanges &) = delete;

    // Starts watching the open folder, before it is read, so that a change while it is read
    // counts too; none where its changes are not all reported.
    std::shared_ptr<const Mark> watch(int folderFd);
    // Whether the folder open at folderFd is the marked one and nothing in it changed since,
    // the mark being taken less than trustedFor before now.
    bool unchangedSince(const Mark &mark, int folderFd, Clock::time_point now = Clock::now());

private:
    struct Watched
    {
        std::uint64_t changes = 0;
        std::size_t marks = 0;
    };

    void takeEvents();
    void release(int watch);

    std::mutex m_mutex;
    int m_events = -1;
    bool m_triedEvents = false;
    // Events lost to a full queue: every folder may have changed.
    std::uint64_t m_overflows = 0;
    std::unordered_map<int, Watched> m_watched;
};

class FolderChanges::Mark
{
public:
    Mark(FolderChanges &changes, int watch, std::uint64_t device, std::uint64_t inode,
        std::uint64_t changesSeen, std::uint64_t overflowsSeen, Clock::time_point takenAt);
    ~Mark();
    Mark(const Mark &) = delete;
    Mark &operator=(const Mark &) = delete;

private:
    friend class FolderChanges;

    FolderChanges &m_changes;
    const int m_watch;
    const std::uint64_t m_device;
    const std::uint64_t m_inode;
    const std::uint64_t m_changesSeen;
    const std::uint64_t m_overflowsSeen;
    const Clock::time_point m_takenAt;
};
