/*
 * Checks a set of byte spans whose ends are exclusive: how added spans merge, which gaps remain
 * when two sets are taken together, and how the set survives being written as text and read back.
 */
#include "services/internet/byte_ranges.h"

#include <gtest/gtest.h>

namespace {

ByteRanges of(std::initializer_list<std::pair<qint64, qint64>> spans)
{
    ByteRanges ranges;
    for (const auto &[start, end] : spans)
        ranges.add(start, end);
    return ranges;
}

TEST(ByteRanges, SpansMergeWhereTheyTouchOrOverlap)
{
    const struct
    {
        const char *name;
        ByteRanges ranges;
        QByteArray text;
        qint64 total;
        // The end of the span that starts at byte 0, or 0 if there is none: 5 for "0-5,10-20" but
        // 0 for "10-40".
        qint64 prefixEnd;
    } cases[] = {
        {"apart", of({{10, 20}, {0, 5}}), "0-5,10-20", 15, 5},
        {"touching", of({{0, 5}, {5, 9}}), "0-9", 9, 9},
        {"overlapping several", of({{10, 20}, {30, 40}, {15, 35}}), "10-40", 30, 0},
        {"inside another", of({{0, 100}, {10, 20}}), "0-100", 100, 100},
        {"empty spans ignored", of({{7, 7}, {9, 3}}), "", 0, 0},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.ranges.toText(), testCase.text);
        EXPECT_EQ(testCase.ranges.total(), testCase.total);
        EXPECT_EQ(testCase.ranges.prefixEnd(), testCase.prefixEnd);
    }
}

TEST(ByteRanges, GapsLeaveOutWhatEitherSetHolds)
{
    const ByteRanges held = of({{0, 10}, {50, 60}});
    const ByteRanges awaited = of({{10, 20}, {70, 80}});
    using Gap = std::optional<std::pair<qint64, qint64>>;
    // Together the sets fill 0 to 20, so the gap starts at 20 and ends at 50, where held goes on.
    // A search that starts inside a span, as at 55 or 75 below, first moves to that span's end.
    EXPECT_EQ(held.firstGap(0, 100, awaited), Gap({20, 50}));
    EXPECT_EQ(held.firstGap(55, 100, awaited), Gap({60, 70}));
    EXPECT_EQ(held.firstGap(75, 100, awaited), Gap({80, 100}));
    EXPECT_EQ(of({{0, 100}}).firstGap(0, 100, {}), Gap());
    // The 40 are 20 bytes held and 20 awaited.
    EXPECT_EQ(held.missingBelow(100, awaited), 100 - 40);
    EXPECT_TRUE(held.covers(2, 9));
    EXPECT_FALSE(held.covers(5, 51));
    // Byte 59 is the last one in 50-60. The span 10-50 touches both held spans but shares no byte
    // with either.
    EXPECT_TRUE(held.overlaps(59, 70));
    EXPECT_FALSE(held.overlaps(10, 50));
}

TEST(ByteRanges, ANoteIsReadBackOnlyWhenEverySpanFitsTheFile)
{
    const struct
    {
        QByteArray text;
        bool readable;
    } cases[] = {
        {"0-5,10-20", true},
        {"", true},
        {"0-5,10-2000", false},
        {"5-5", false},
        {"-3-5", false},
        {"0-5;7-9", false},
        {"a-b", false},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.text.toStdString());
        // The file has 1000 bytes, so 10-2000 runs past its end, and that one span makes the whole
        // note unreadable. An empty note is readable and gives an empty set.
        const auto ranges = ByteRanges::fromText(testCase.text, 1000);
        ASSERT_EQ(ranges.has_value(), testCase.readable);
        if (ranges) {
            EXPECT_EQ(ranges->toText(), testCase.text);
        }
    }
}

} // namespace
