/*
 * Makes password guessing slow in two ways: a lockout per address, and a spacing between attempts
 * for the whole share. recordFailure updates both, and lockedFor reports whichever wait ends
 * later. The public methods take m_mutex, which is not recursive, so the private helpers run with
 * it held and must not lock it.
 */
#include "services/lan/login_throttle.h"

#include <algorithm>

std::optional<std::chrono::seconds> LoginThrottle::lockedFor(
    const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    Clock::time_point until = m_nextShareAttempt;
    if (const auto it = m_entries.find(address); it != m_entries.end())
        until = std::max(until, it->second.lockedUntil);
    if (until <= now)
        return std::nullopt;
    // Rounded up so that 200 ms left reads as 1 second, not 0.
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void LoginThrottle::recordFailure(const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(address);
    // Starting over with a new entry also resets the lockout count, so the next lockout is short
    // again.
    if (it != m_entries.end() && isStale(it->second, now)) {
        m_entries.erase(it);
        it = m_entries.end();
    }
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_limits.maxAddresses)
            makeRoom(now);
        it = m_entries.emplace(address, Entry {}).first;
    }

    const long long slice = sliceOf(now);
    // The slots form a ring. With a one-hour window a slice is a minute, and slice 125 reuses slot
    // 5 from slice 65, whose count is dropped first.
    const auto at = static_cast<std::size_t>(slice % static_cast<long long>(windowSlices));
    if (m_sliceIndex[at] != slice) {
        m_sliceIndex[at] = slice;
        m_sliceCounts[at] = 0;
    }
    ++m_sliceCounts[at];
    // Counts the failure just added, so with the defaults the 20th already brings a wait.
    m_nextShareAttempt = now + spacingFor(shareFailures(now));

    Entry &entry = it->second;
    entry.lastSeen = now;
    std::erase_if(entry.failures, [&](Clock::time_point t) { return now - t >= m_limits.window; });
    entry.failures.push_back(now);
    if (entry.failures.size() < m_limits.maxFailures)
        return;
    // The next lockout takes a full set of new failures.
    entry.failures.clear();
    Clock::duration lockout = m_limits.firstLockout;
    // With the defaults, 3 earlier lockouts give 8 minutes; 6 give 64, cut to 60. Stopping at the
    // limit keeps the doubling from overflowing.
    for (int i = 0; i < entry.lockouts && lockout < m_limits.maxLockout; ++i)
        lockout *= 2;
    entry.lockedUntil = now + std::min(lockout, m_limits.maxLockout);
    ++entry.lockouts;
}

void LoginThrottle::recordSuccess(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    // The share-wide counts and spacing stay: one right password does not end a slowdown.
    m_entries.erase(address);
}

long long LoginThrottle::sliceOf(Clock::time_point now) const
{
    return static_cast<long long>(now.time_since_epoch() / (m_limits.window / windowSlices));
}

bool LoginThrottle::isStale(const Entry &entry, Clock::time_point now) const
{
    // Measured from the end of a lockout if that is later, so a locked address is never stale.
    return now - std::max(entry.lastSeen, entry.lockedUntil) >= m_limits.forgetAfter;
}

std::size_t LoginThrottle::shareFailures(Clock::time_point now)
{
    const long long slice = sliceOf(now);
    std::size_t total = 0;
    for (std::size_t i = 0; i < windowSlices; ++i) {
        if (slice - m_sliceIndex[i] < static_cast<long long>(windowSlices))
            total += m_sliceCounts[i];
    }
    return total;
}

LoginThrottle::Clock::duration LoginThrottle::spacingFor(std::size_t failures) const
{
    if (m_limits.shareFailuresBeforeSlowdown == 0
        || failures < m_limits.shareFailuresBeforeSlowdown)
        return Clock::duration::zero();
    Clock::duration spacing = m_limits.firstSpacing;
    // By default 20 failures give 2 seconds, 40 give 4, 60 give 8, and 120 reach 64, cut to 60.
    for (std::size_t n = failures / m_limits.shareFailuresBeforeSlowdown;
         n > 1 && spacing < m_limits.maxSpacing; --n)
        spacing *= 2;
    return std::min(spacing, m_limits.maxSpacing);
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
