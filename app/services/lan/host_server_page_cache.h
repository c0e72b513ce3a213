#pragma once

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
// that every guest reading a page shares one copy of it. Bounded in pages and bytes; renders
// run a few at a time, so that many requests for large folders cannot take every core and all
// memory at once. Any thread.
class BrowserPageCache
{
public:
    using Render = std::function<std::string(std::vector<BrowserEntry>)>;

    // The page of the folder at relativePath with these entries: the one kept, or the one
    // render makes of them (and keeps).
    std::shared_ptr<const std::string> page(
        const QStringList &relativePath, std::vector<BrowserEntry> entries, const Render &render);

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
    };

    std::shared_ptr<const std::string> find(
        const QStringList &relativePath, const std::vector<BrowserEntry> &entries);
    void keep(Kept kept);

    std::mutex m_mutex;
    std::vector<Kept> m_kept;
    std::size_t m_bytes = 0;
    std::uint64_t m_uses = 0;
    std::counting_semaphore<maxConcurrentRenders> m_renders {maxConcurrentRenders};
};
