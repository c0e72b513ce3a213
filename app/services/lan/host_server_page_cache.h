#pragma once

#include "services/lan/host_server_folder_changes.h"
#include "services/lan/host_server_listing_page.h"

#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

// The share's pages as last rendered, by folder, so that a folder read again unchanged (its
// entries equal, in the order the folder gave them) is not sorted and rendered again, and so
// that every guest reading a page shares one copy of it. A folder watched for changes since it
// was read need not even be read again: while it stays unchanged its page is sent as kept, and
// when only some of its children changed, just those are read again. Bounded in pages and bytes;
// renders run a few at a time, so that many requests for large folders cannot take every core
// and all memory at once. Any thread.
class BrowserPageCache
{
public:
    using Render = std::function<std::string(std::vector<BrowserEntry>)>;
    using Watch = std::shared_ptr<const FolderChanges::Mark>;

    // The page of the folder open at folderFd from its kept entries, when it was watched while
    // read and the changes since name the children they touched: the kept page while nothing
    // changed, else the page of the entries with those children read again. None when the
    // folder must be read whole.
    std::shared_ptr<const std::string> currentPage(
        const QStringList &relativePath, int folderFd, const Render &render);
    // Watches the open folder from now on; taken before its entries are read, and given to
    // page() with them. None where its changes are not all reported.
    Watch watch(int folderFd) { return m_changes.watch(folderFd); }

    // The page of the folder at relativePath with these entries: the one kept, or the one
    // render makes of them (and keeps).
    std::shared_ptr<const std::string> page(const QStringList &relativePath,
        std::vector<BrowserEntry> entries, const Render &render, Watch watch = nullptr);

private:
    static constexpr std::size_t maxPages = 8;
    static constexpr std::size_t maxBytes = 192 * 1024 * 1024;
    static constexpr std::ptrdiff_t maxConcurrentRenders = 2;

    struct Kept
    {
        QStringList relativePath;
        std::vector<BrowserEntry> entries;
        std::shared_ptr<const std::string> page;
        std::size_t bytes = 0;
        std::uint64_t lastUsed = 0;
        Watch watch;
    };

    std::shared_ptr<const std::string> find(const QStringList &relativePath,
        const std::vector<BrowserEntry> &entries, const Watch &watch);
    void keep(Kept kept);

    // Before the pages, whose watches it ends.
    FolderChanges m_changes;
    std::mutex m_mutex;
    std::vector<Kept> m_kept;
    std::size_t m_bytes = 0;
    std::uint64_t m_uses = 0;
    std::counting_semaphore<maxConcurrentRenders> m_renders {maxConcurrentRenders};
};
