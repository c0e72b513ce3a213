#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Wrong passwords per client address. Five wrong within a minute lock the address out for a
// minute, and every further lockout lasts twice as long as the one before, up to 15 minutes; a
// right password clears the address. Safe to use from any thread.
class LoginThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        std::size_t maxFailures = 5;
        Clock::duration window = std::chrono::minutes(1);
        Clock::duration firstLockout = std::chrono::minutes(1);
        Clock::duration maxLockout = std::chrono::minutes(15);
        // Addresses remembered at once; the one quiet for longest makes room.
        std::size_t maxAddresses = 4096;
    };

    LoginThrottle() = default;
    explicit LoginThrottle(Limits limits)
        : m_limits(limits)
    {
    }

    // How long the address must still wait, in whole seconds rounded up; none when it may try.
    std::optional<std::chrono::seconds> lockedFor(
        const std::string &address, Clock::time_point now);
    void recordFailure(const std::string &address, Clock::time_point now);
    void recordSuccess(const std::string &address);

private:
    struct Entry
    {
        std::vector<Clock::time_point> failures;
        int lockouts = 0;
        Clock::time_point lockedUntil {};
        Clock::time_point lastSeen {};
    };

    bool isStale(const Entry &entry, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);

    const Limits m_limits;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};
