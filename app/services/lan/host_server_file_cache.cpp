/*
 * Holds recently read files under one mutex, with m_bytes tracking the size of contents and keys
 * together. Lookups skip expired entries without erasing them; keep clears them out only when room
 * runs short.
 */
#include "services/lan/host_server_file_cache.h"

std::shared_ptr<const CachedFile> SmallFileCache::find(
    const std::string &key, Clock::time_point now) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_kept.find(key);
    if (it == m_kept.end() || now >= it->second.validUntil)
        return nullptr;
    return it->second.file;
}

void SmallFileCache::keep(
    const std::string &key, std::shared_ptr<const CachedFile> file, Clock::time_point now)
{
    const std::size_t bytes = file->content.size() + key.size();
    std::lock_guard lock(m_mutex);
    // The old entry goes first, so its bytes do not count against its replacement.
    if (const auto it = m_kept.find(key); it != m_kept.end()) {
        m_bytes -= it->second.file->content.size() + key.size();
        m_kept.erase(it);
    }
    if (m_kept.size() >= maxFiles || m_bytes + bytes > maxBytes)
        dropExpired(now);
    if (m_kept.size() >= maxFiles || m_bytes + bytes > maxBytes)
        return;
    m_bytes += bytes;
    m_kept.emplace(key, Kept {std::move(file), now + validity});
}

// The caller must already hold m_mutex, which is not recursive.
void SmallFileCache::dropExpired(Clock::time_point now)
{
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        if (now < it->second.validUntil) {
            ++it;
            continue;
        }
        m_bytes -= it->second.file->content.size() + it->first.size();
        it = m_kept.erase(it);
    }
}
