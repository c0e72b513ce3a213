#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Tells what changed in a folder since a moment, from the kernel's change events (inotify), so
// that a folder read once need not be read again while nothing in it changes (no entry added,
// removed or renamed, no file in it written or its times or size changed), and only the
// children the events name when something did. Where the kernel cannot report every change (a
// network or user-space file system changed from elsewhere, no inotify), every folder counts
// as changed whole. Any thread.
class FolderChanges
{
public:
    using Clock = std::chrono::steady_clock;

    // A folder read whole longer ago than this is read whole again all the same: a file written
    // through another hard link, or through a shared mapping, raises no event here.
    static constexpr Clock::duration trustedFor = std::chrono::seconds(5);
    // Distinct children named since the oldest mark past which a folder is read whole again
    // rather than child by child.
    static constexpr std::size_t maxNamedChildren = 4096;

    // A folder watched from one moment on; letting go of the last mark of a folder ends its watch.
    class Mark;

    // What changed since a mark.
    struct Since
    {
        enum class Kind { nothing, named, unknown };
        Kind kind = Kind::unknown;
        // Kind::named: the children whose events came since, each once, in no order.
        std::vector<std::string> names;
        // Kind::named: the folder marked now, once those children are read again after it.
        std::shared_ptr<const Mark> mark;
    };

    FolderChanges();
    ~FolderChanges();
    FolderChanges(const FolderChanges &) = delete;
    FolderChanges &operator=(const FolderChanges &) = delete;

    // Starts watching the open folder, before it is read, so that a change while it is read
    // counts too; none where its changes are not all reported.
    std::shared_ptr<const Mark> watch(int folderFd);
    // What changed in the folder open at folderFd since the mark: unknown when it is not the
    // marked folder, when the folder itself changed, events were lost, too many children
    // changed, or its last whole read was trustedFor or longer before now.
    Since changedSince(const Mark &mark, int folderFd, Clock::time_point now = Clock::now());

private:
    struct Watched
    {
        std::uint64_t changes = 0;
        std::size_t marks = 0;
        // Each child named by an event, with the count of changes at its last one.
        std::unordered_map<std::string, std::uint64_t> namedAt;
        // Changes up to this count are not all named in namedAt.
        std::uint64_t unnamedUpTo = 0;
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
        std::uint64_t changesSeen, std::uint64_t overflowsSeen, Clock::time_point readWholeAt);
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
    // When the folder was last read whole: marks taken for a read child by child keep it.
    const Clock::time_point m_readWholeAt;
};
