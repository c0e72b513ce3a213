#include "services/lan/login_throttle.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

enum class Step { Wrong, Right, Check };

struct Event
{
    const char *address;
    std::chrono::seconds at;
    Step step;
    // For Check: the wait reported, 0 for none.
    std::chrono::seconds expectedWait = 0s;
};

struct Case
{
    const char *name;
    std::vector<Event> events;
};

std::vector<Event> wrongTimes(const char *address, std::chrono::seconds from, int count)
{
    std::vector<Event> events;
    for (int i = 0; i < count; ++i)
        events.push_back({address, from + std::chrono::seconds(i), Step::Wrong});
    return events;
}

std::vector<Event> join(std::initializer_list<std::vector<Event>> parts)
{
    std::vector<Event> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const char *const a = "192.168.1.50";
const char *const b = "192.168.1.51";

TEST(LoginThrottle, LocksOutByAddressDoublesAndResets)
{
    const Case cases[] = {
        {"four wrong passwords are not enough",
            join({wrongTimes(a, 0s, 4), {{a, 4s, Step::Check, 0s}}})},
        {"the fifth within a minute locks for a minute",
            join({wrongTimes(a, 0s, 5),
                {{a, 4s, Step::Check, 60s}, {a, 34s, Step::Check, 30s},
                    {a, 64s, Step::Check, 0s}}})},
        {"failures spread over more than a minute do not add up",
            join({wrongTimes(a, 0s, 4), wrongTimes(a, 61s, 1), {{a, 62s, Step::Check, 0s}}})},
        {"another address is never locked",
            join({wrongTimes(a, 0s, 5), {{b, 5s, Step::Check, 0s}}})},
        {"a right password from another address leaves the lockout",
            join({wrongTimes(a, 0s, 5), {{b, 5s, Step::Right}, {a, 6s, Step::Check, 58s}}})},
        {"each further lockout lasts twice as long",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), {{a, 104s, Step::Check, 120s}},
                wrongTimes(a, 300s, 5), {{a, 304s, Step::Check, 240s}}})},
        {"lockouts stop growing at fifteen minutes",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), wrongTimes(a, 300s, 5),
                wrongTimes(a, 600s, 5), wrongTimes(a, 1200s, 5), wrongTimes(a, 2200s, 5),
                {{a, 2204s, Step::Check, 900s}}, wrongTimes(a, 3200s, 5),
                {{a, 3204s, Step::Check, 900s}}})},
        {"a right password starts the address afresh",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), {{a, 300s, Step::Right}},
                wrongTimes(a, 400s, 4), {{a, 403s, Step::Check, 0s}}, wrongTimes(a, 404s, 1),
                {{a, 404s, Step::Check, 60s}}})},
        {"an address quiet for fifteen minutes after its lockout starts afresh",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), wrongTimes(a, 2000s, 5),
                {{a, 2004s, Step::Check, 60s}}})},
    };
    for (const Case &c : cases) {
        LoginThrottle throttle;
        const LoginThrottle::Clock::time_point start {};
        for (const Event &event : c.events) {
            const auto now = start + event.at;
            switch (event.step) {
            case Step::Wrong:
                throttle.recordFailure(event.address, now);
                break;
            case Step::Right:
                throttle.recordSuccess(event.address);
                break;
            case Step::Check:
                EXPECT_EQ(throttle.lockedFor(event.address, now).value_or(0s), event.expectedWait)
                    << c.name << ", at " << event.at.count() << " s";
                break;
            }
        }
    }
}

TEST(LoginThrottle, AFloodOfNewAddressesCannotLiftALockout)
{
    LoginThrottle throttle({.maxAddresses = 8});
    const LoginThrottle::Clock::time_point start {};
    for (int i = 0; i < 5; ++i)
        throttle.recordFailure(a, start);
    for (int i = 0; i < 100; ++i)
        throttle.recordFailure("10.0.0." + std::to_string(i), start + std::chrono::seconds(i % 50));
    EXPECT_TRUE(throttle.lockedFor(a, start + 50s).has_value());
}

} // namespace
