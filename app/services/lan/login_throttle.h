#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Wrong passwords, per client address and across the share. Five wrong within an hour lock the
// address out for a minute, and every further lockout lasts twice as long as the one before, up
// to an hour; an address is forgotten after a day without a wrong password, and a right
// password clears it. Many wrong passwords across addresses within an hour slow every attempt
// down (a wait between attempts, growing with the count) without locking anyone out. Safe to
// use from any thread.
class LoginThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        std::size_t maxFailures = 5;
        Clock::duration window = std::chrono::hours(1);
        Clock::duration firstLockout = std::chrono::minutes(1);
        Clock::duration maxLockout = std::chrono::hours(1);
        // An address quiet this long starts afresh.
        Clock::duration forgetAfter = std::chrono::hours(24);
        // Wrong passwords across addresses within the window before attempts are spaced out;
        // each further multiple of it doubles the space, up to the longest.
        std::size_t shareFailuresBeforeSlowdown = 20;
        Clock::duration firstSpacing = std::chrono::seconds(2);
        Clock::duration maxSpacing = std::chrono::minutes(1);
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
    // Failures across the share in the window, counted per slice of it.
    static constexpr std::size_t windowSlices = 60;

    bool isStale(const Entry &entry, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);
    long long sliceOf(Clock::time_point now) const;
    std::size_t shareFailures(Clock::time_point now);
    Clock::duration spacingFor(std::size_t failures) const;

    const Limits m_limits;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    std::array<std::size_t, windowSlices> m_sliceCounts {};
    // The slice each count belongs to, so that counts older than the window read as none.
    std::array<long long, windowSlices> m_sliceIndex {};
    Clock::time_point m_nextShareAttempt {};
};
