/*
 * Keeps rendered pages beside the entries they were made from. currentPage asks a page's watch
 * what changed and serves the page as it is, or reads again just the children named; page takes
 * entries already read and renders them unless an equal set is kept. m_mutex guards the kept
 * pages, their byte total and the use counter, and is released while children are read and pages
 * rendered.
 */
#include "services/lan/host_server_page_cache.h"

#include "services/lan/host_server_listing_folder.h"

#include <algorithm>

namespace {

std::size_t entriesBytes(const std::vector<BrowserEntry> &entries)
{
    std::size_t bytes = entries.capacity() * sizeof(BrowserEntry);
    for (const BrowserEntry &entry : entries)
        bytes += entry.name.capacity();
    return bytes;
}

} // namespace

std::shared_ptr<const std::string> BrowserPageCache::currentPage(
    const QStringList &relativePath, int folderFd, const Render &render)
{
    std::vector<BrowserEntry> entries;
    FolderChanges::Since since;
    {
        std::lock_guard lock(m_mutex);
        // A page kept without a watch cannot be checked for changes and is passed over here.
        const auto kept = std::find_if(m_kept.begin(), m_kept.end(),
            [&](const Kept &k) { return k.relativePath == relativePath && k.watch; });
        // A null result tells the caller to read the folder whole.
        if (kept == m_kept.end())
            return nullptr;
        since = m_changes.changedSince(*kept->watch, folderFd);
        if (since.kind == FolderChanges::Since::Kind::unknown)
            return nullptr;
        kept->lastUsed = ++m_uses;
        if (since.kind == FolderChanges::Since::Kind::nothing)
            return kept->page;
        // Copied, because once the lock is released another request may replace or drop the kept
        // page.
        entries = kept->entries;
    }
    updateBrowserEntries(folderFd, entries, since.names);
    // The new mark was taken before the children were read again, so a change during that reading
    // shows up at the next request.
    return page(relativePath, std::move(entries), render, std::move(since.mark));
}

std::shared_ptr<const std::string> BrowserPageCache::page(const QStringList &relativePath,
    std::vector<BrowserEntry> entries, const Render &render, Watch watch)
{
    if (auto kept = find(relativePath, entries, watch))
        return kept;
    m_renders.acquire();
    // The slot is given back however the render ends.
    struct Release
    {
        std::counting_semaphore<maxConcurrentRenders> &renderSlots;
        ~Release() { renderSlots.release(); }
    } release {m_renders};
    // Another request may have rendered it while this one waited for a slot.
    if (auto kept = find(relativePath, entries, watch))
        return kept;
    // The entries are copied before the next line moves them into the render, which sorts its own
    // set; the kept ones stay in reading order, as find compares them with later reads.
    Kept kept {relativePath, entries, nullptr, 0, 0, std::move(watch)};
    std::string rendered = render(std::move(entries));
    // Kept for as long as the folder stays unchanged: no room reserved beyond the page.
    rendered.shrink_to_fit();
    kept.page = std::make_shared<const std::string>(std::move(rendered));
    kept.bytes = kept.page->size() + entriesBytes(kept.entries);
    // Taken before kept is moved away, since keep may drop a page that is too large and the caller
    // still needs it.
    std::shared_ptr<const std::string> page = kept.page;
    keep(std::move(kept));
    return page;
}

std::shared_ptr<const std::string> BrowserPageCache::find(
    const QStringList &relativePath, const std::vector<BrowserEntry> &entries, const Watch &watch)
{
    std::lock_guard lock(m_mutex);
    for (Kept &kept : m_kept) {
        if (kept.relativePath == relativePath && kept.entries == entries) {
            kept.lastUsed = ++m_uses;
            // Read unchanged under a newer watch: unchanged since that one.
            if (watch)
                kept.watch = watch;
            return kept.page;
        }
    }
    return nullptr;
}

void BrowserPageCache::keep(Kept kept)
{
    // Such a page would make the loop below drop all the others and still not fit.
    if (kept.bytes > maxBytes)
        return;
    std::lock_guard lock(m_mutex);
    // The folder's earlier page is out of date now.
    const auto sameFolder = [&](const Kept &k) { return k.relativePath == kept.relativePath; };
    // The sizes are subtracted before the pages are erased, so that m_bytes stays the sum over the
    // kept pages.
    for (const Kept &old : m_kept) {
        if (sameFolder(old))
            m_bytes -= old.bytes;
    }
    std::erase_if(m_kept, sameFolder);
    while (!m_kept.empty() && (m_kept.size() >= maxPages || m_bytes + kept.bytes > maxBytes)) {
        // The smallest use count marks the page unused for longest; the counter rises with each
        // use, so no two pages tie.
        const auto oldest = std::min_element(m_kept.begin(), m_kept.end(),
            [](const Kept &a, const Kept &b) { return a.lastUsed < b.lastUsed; });
        m_bytes -= oldest->bytes;
        m_kept.erase(oldest);
    }
    kept.lastUsed = ++m_uses;
    m_bytes += kept.bytes;
    m_kept.push_back(std::move(kept));
}
