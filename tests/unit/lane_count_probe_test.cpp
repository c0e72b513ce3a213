#include "services/internet/lane_count_probe.h"

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// The rate each lane count would carry, one figure a second for as long as that count is
// measured; the probe runs until it settles or reaches the most lanes.
struct ProbeCase
{
    const char *name;
    // Bytes a second with 1, 2, 3... lanes.
    std::vector<std::vector<qint64>> secondsPerCount;
    int expectedLanes;
    bool expectedSettled;
};

void PrintTo(const ProbeCase &probeCase, std::ostream *out)
{
    *out << probeCase.name;
}

class LaneCountProbeTest : public ::testing::TestWithParam<ProbeCase>
{
};

TEST_P(LaneCountProbeTest, SettlesWhereMoreLanesStopRaisingTheRate)
{
    const ProbeCase &c = GetParam();
    LaneCountProbe probe;
    int lanes = 1;
    for (const std::vector<qint64> &seconds : c.secondsPerCount) {
        bool added = false;
        for (const qint64 bytes : seconds) {
            probe.addSecond(bytes);
            if (probe.wantsLane()) {
                added = true;
                break;
            }
        }
        if (!added)
            break;
        ++lanes;
        probe.restart();
    }
    EXPECT_EQ(lanes, c.expectedLanes);
    EXPECT_EQ(probe.settled(), c.expectedSettled);
}

constexpr qint64 mb = 1'000'000;

INSTANTIATE_TEST_SUITE_P(Rates, LaneCountProbeTest,
    ::testing::Values(
        // Every lane adds as much as the first: all the lanes asked for.
        ProbeCase {"scalesWithEveryLane",
            {{10 * mb, 10 * mb, 10 * mb}, {20 * mb, 20 * mb, 20 * mb}, {30 * mb, 30 * mb, 30 * mb},
                {40 * mb, 40 * mb, 40 * mb}},
            5, false},
        // The second lane brings nothing, nor does the third: settled at three.
        ProbeCase {"flatFromTheStart",
            {{10 * mb, 10 * mb, 10 * mb}, {10 * mb, 10 * mb, 10 * mb}, {10 * mb, 10 * mb, 10 * mb},
                {10 * mb, 10 * mb, 10 * mb}},
            3, true},
        // A dip while the third lane was measured does not stop the adding: the fourth lane
        // beats the best rate again.
        ProbeCase {"aDipIsNotTheEnd",
            {{10 * mb, 10 * mb, 10 * mb}, {20 * mb, 20 * mb, 20 * mb}, {12 * mb, 12 * mb, 12 * mb},
                {30 * mb, 30 * mb, 30 * mb}, {40 * mb, 40 * mb, 40 * mb}},
            6, false},
        // A gain under a tenth of the best rate does not count.
        ProbeCase {"gainsTooSmall",
            {{10 * mb, 10 * mb, 10 * mb}, {20 * mb, 20 * mb, 20 * mb}, {21 * mb, 21 * mb, 21 * mb},
                {21 * mb, 21 * mb, 21 * mb}},
            4, true},
        // Too few seconds measured: no lane yet.
        ProbeCase {"tooFewSeconds", {{10 * mb, 10 * mb}}, 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
