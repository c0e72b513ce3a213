#include "services/lan/login_throttle.h"

#include <algorithm>

std::optional<std::chrono::seconds> LoginThrottle::lockedFor(
    const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it == m_entries.end() || it->second.lockedUntil <= now)
        return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now);
}

void LoginThrottle::recordFailure(const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(address);
    if (it != m_entries.end() && isStale(it->second, now)) {
        m_entries.erase(it);
        it = m_entries.end();
    }
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_limits.maxAddresses)
            makeRoom(now);
        it = m_entries.emplace(address, Entry {}).first;
    }
    Entry &entry = it->second;
    entry.lastSeen = now;
    std::erase_if(entry.failures, [&](Clock::time_point t) { return now - t >= m_limits.window; });
    entry.failures.push_back(now);
    if (entry.failures.size() < m_limits.maxFailures)
        return;
    entry.failures.clear();
    Clock::duration lockout = m_limits.firstLockout;
    for (int i = 0; i < entry.lockouts && lockout < m_limits.maxLockout; ++i)
        lockout *= 2;
    entry.lockedUntil = now + std::min(lockout, m_limits.maxLockout);
    ++entry.lockouts;
}

void LoginThrottle::recordSuccess(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(address);
}

// An address that has been quiet for the longest lockout starts afresh.
bool LoginThrottle::isStale(const Entry &entry, Clock::time_point now) const
{
    return now - std::max(entry.lastSeen, entry.lockedUntil) >= m_limits.maxLockout;
}

void LoginThrottle::makeRoom(Clock::time_point now)
{
    std::erase_if(m_entries, [&](const auto &pair) { return isStale(pair.second, now); });
    if (m_entries.size() < m_limits.maxAddresses)
        return;
    // Locked addresses go last, so that a flood of new ones cannot lift a lockout.
    const auto rank = [now](const Entry &e) { return std::pair(e.lockedUntil > now, e.lastSeen); };
    const auto quietest = std::min_element(m_entries.begin(), m_entries.end(),
        [&](const auto &a, const auto &b) { return rank(a.second) < rank(b.second); });
    m_entries.erase(quietest);
}
