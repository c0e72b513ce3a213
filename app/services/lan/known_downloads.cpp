#include "services/lan/known_downloads.h"

std::shared_ptr<const KnownDownloads::Download> KnownDownloads::find(std::string_view target) const
{
    std::lock_guard lock(m_mutex);
    const auto known = m_downloads.find(target);
    return known == m_downloads.end() ? nullptr : known->second;
}

void KnownDownloads::remember(const std::string &target, Download download)
{
    if (target.size() > maxTargetBytes)
        return;
    auto shared = std::make_shared<const Download>(std::move(download));
    std::lock_guard lock(m_mutex);
    // Forgetting everything at once keeps the bound without bookkeeping; the downloads in use
    // are soon known again.
    if (m_downloads.size() >= maxDownloads)
        m_downloads.clear();
    m_downloads.insert_or_assign(target, std::move(shared));
}
