/*
 * Checks how a CPU quota turns into a CPU count and that the usable count respects affinity. The
 * first test runs a table of quota and period texts through cpusOfQuota; the second asks
 * usableCpuCount from a thread pinned to one CPU.
 */
#include "platform/http/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

namespace {

TEST(UsableCpus, QuotasRoundUpToWholeCpus)
{
    // A part of a CPU counts as a whole one: 150000 / 100000 is 1.5 and gives 2. A period of zero
    // or text that is not a plain number gives no count.
    const std::tuple<const char *, const char *, std::optional<std::size_t>> cases[] = {
        {"max", "100000", std::nullopt},
        {"-1", "100000", std::nullopt},
        {"200000", "100000", 2},
        {"150000", "100000", 2},
        {"50000", "100000", 1},
        {"100000", "0", std::nullopt},
        {"1e5", "100000", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto &[quota, period, cpus] : cases)
        EXPECT_EQ(cpusOfQuota(quota, period), cpus) << quota << " / " << period;
}

// As under `taskset -c 0`: the count follows the affinity, not the machine.
TEST(UsableCpus, FollowTheAffinityMask)
{
    std::size_t pinned = 0;
    // With pid 0, sched_setaffinity changes the calling thread alone, so a short-lived thread
    // takes the narrow mask and the test runner keeps its own.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        pinned = usableCpuCount();
    }).join();
    EXPECT_EQ(pinned, 1u);
    EXPECT_GE(usableCpuCount(), 1u);
}

} // namespace
