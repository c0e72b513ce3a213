/*
 * Checks how wrong passwords slow down further attempts, both for one address and for the share as
 * a whole. Time is passed in as points counted from the clock's zero, so hours and days are played
 * through without waiting. The table test replays lists of events against a fresh throttle, and
 * the later tests simulate floods of addresses and steady guessing. A caller asks lockedFor first
 * and records a failure only if it gets no wait.
 */
#include "services/lan/login_throttle.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

enum class Step { Wrong, Right, Check };

struct Event
{
    const char *address;
    // Seconds since the start of the case, not since the event before.
    std::chrono::seconds at;
    Step step;
    // For Check: the wait reported, 0 for none.
    std::chrono::seconds expectedWait = 0s;
};

struct Case
{
    const char *name;
    // Replayed in this order, so the times must not go backwards.
    std::vector<Event> events;
};

// One failure a second: five from 100s fall at 100s to 104s, so a lockout they cause counts from
// 104s.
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
    // A lockout runs from the failure that caused it: the fifth at 4s locks until 64s, so 30s are
    // left at 34s. In the longest case the lockouts are 60, 120, 240, 480, 960 and 1920 seconds,
    // and the seventh is held to 3600 instead of 3840. The quiet day counts from the lockout's
    // end: the second one ends at 224s, so 80000s is within a day of it and 90000s is not.
    const Case cases[] = {
        {"four wrong passwords are not enough",
            join({wrongTimes(a, 0s, 4), {{a, 4s, Step::Check, 0s}}})},
        {"the fifth within a minute locks for a minute",
            join({wrongTimes(a, 0s, 5),
                {{a, 4s, Step::Check, 60s}, {a, 34s, Step::Check, 30s},
                    {a, 64s, Step::Check, 0s}}})},
        {"failures within an hour add up",
            join({wrongTimes(a, 0s, 4), wrongTimes(a, 3500s, 1), {{a, 3501s, Step::Check, 59s}}})},
        {"failures spread over more than an hour do not add up",
            join({wrongTimes(a, 0s, 4), wrongTimes(a, 3601s, 1), {{a, 3602s, Step::Check, 0s}}})},
        {"another address is never locked",
            join({wrongTimes(a, 0s, 5), {{b, 5s, Step::Check, 0s}}})},
        {"a right password from another address leaves the lockout",
            join({wrongTimes(a, 0s, 5), {{b, 5s, Step::Right}, {a, 6s, Step::Check, 58s}}})},
        {"each further lockout lasts twice as long",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), {{a, 104s, Step::Check, 120s}},
                wrongTimes(a, 300s, 5), {{a, 304s, Step::Check, 240s}}})},
        {"lockouts stop growing at an hour",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), wrongTimes(a, 300s, 5),
                wrongTimes(a, 600s, 5), wrongTimes(a, 1200s, 5), wrongTimes(a, 2200s, 5),
                {{a, 2204s, Step::Check, 1920s}}, wrongTimes(a, 4300s, 5),
                {{a, 4304s, Step::Check, 3600s}}, wrongTimes(a, 8000s, 5),
                {{a, 8004s, Step::Check, 3600s}}})},
        {"a right password starts the address afresh",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), {{a, 300s, Step::Right}},
                wrongTimes(a, 400s, 4), {{a, 403s, Step::Check, 0s}}, wrongTimes(a, 404s, 1),
                {{a, 404s, Step::Check, 60s}}})},
        {"an address quiet for less than a day after its lockout keeps its count",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), wrongTimes(a, 80000s, 5),
                {{a, 80004s, Step::Check, 240s}}})},
        {"an address quiet for a day after its lockout starts afresh",
            join({wrongTimes(a, 0s, 5), wrongTimes(a, 100s, 5), wrongTimes(a, 90000s, 5),
                {{a, 90004s, Step::Check, 60s}}})},
    };
    for (const Case &c : cases) {
        // A new throttle for each case keeps failures and lockout counts from leaking into the
        // next.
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
                // No lockout comes back as no value, which counts as a wait of 0.
                EXPECT_EQ(throttle.lockedFor(event.address, now).value_or(0s), event.expectedWait)
                    << c.name << ", at " << event.at.count() << " s";
                break;
            }
        }
    }
}

TEST(LoginThrottle, AFloodOfNewAddressesCannotLiftALockout)
{
    // Room for eight addresses against a hundred new ones forces the throttle to choose what it
    // keeps.
    LoginThrottle throttle({.maxAddresses = 8});
    const LoginThrottle::Clock::time_point start {};
    for (int i = 0; i < 5; ++i)
        throttle.recordFailure(a, start);
    // The remainder keeps these failures below 50s, so the check at 50s still falls inside the
    // minute's lockout that began at 0s.
    for (int i = 0; i < 100; ++i)
        throttle.recordFailure("10.0.0." + std::to_string(i), start + std::chrono::seconds(i % 50));
    EXPECT_TRUE(throttle.lockedFor(a, start + 50s).has_value());
}

// A guesser that tries whenever it is let, at most every `every`, for an hour; how many of its
// wrong passwords were judged.
int attemptsInAnHour(
    LoginThrottle &throttle, const std::vector<std::string> &addresses, std::chrono::seconds every)
{
    const LoginThrottle::Clock::time_point start {};
    int judged = 0;
    for (auto at = 0s; at < 1h; at += every) {
        for (const std::string &address : addresses) {
            // An attempt that is turned away is neither recorded nor counted, so trying during a
            // lockout does not lengthen it here.
            if (throttle.lockedFor(address, start + at))
                continue;
            throttle.recordFailure(address, start + at);
            ++judged;
        }
    }
    return judged;
}

TEST(LoginThrottle, GuessingAtFourAMinuteIsHeldToAFewAnHour)
{
    // A try every 15s puts the first five at 0s to 60s, locking until 120s. The next rounds start
    // at 120s, 300s, 600s, 1140s and 2160s; the sixth ends at 2220s and locks for 32 minutes, past
    // the end of the hour.
    LoginThrottle throttle;
    // 240 when failures were forgotten after a minute; here the 1 + 2 + 4 + 8 + 16 minute
    // lockouts leave room for six rounds of five.
    EXPECT_LE(attemptsInAnHour(throttle, {a}, 15s), 30);
}

TEST(LoginThrottle, ManyAddressesSlowTheShareDownWithoutLockingItOut)
{
    std::vector<std::string> addresses;
    for (int i = 0; i < 100; ++i)
        addresses.push_back("10.0.0." + std::to_string(i));
    LoginThrottle throttle;
    // Each address stays below its own limit (four an hour) but not the share's.
    const int judged = attemptsInAnHour(throttle, addresses, 15min);
    // Four rounds of a hundred addresses make 400 attempts if nothing is refused. Fewer shows that
    // the share's own limit works, and at least 20 shows that it does not shut everybody out.
    EXPECT_LT(judged, 400);
    EXPECT_GE(judged, 20);

    // An address that never failed, arriving with the last round, waits at most the longest
    // spacing, and is let in after it.
    const LoginThrottle::Clock::time_point last = LoginThrottle::Clock::time_point {} + 45min;
    // b has no failures of its own, so this wait can only come from the share's limit.
    const auto wait = throttle.lockedFor(b, last);
    ASSERT_TRUE(wait.has_value());
    EXPECT_LE(*wait, 60s);
    // Nothing is recorded in between, so the reported wait must be enough by itself.
    EXPECT_FALSE(throttle.lockedFor(b, last + *wait).has_value());

    // Once the share's failures age out of the hour, one more spaces nothing out.
    throttle.recordFailure(a, last + 2h);
    // By now the simulated failures are at least two hours old, and only the one just recorded for
    // a still counts.
    EXPECT_FALSE(throttle.lockedFor(b, last + 2h).has_value());
}

} // namespace
