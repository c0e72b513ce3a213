#include "screens/internet_session_format.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QDateTime start(QDate(2026, 3, 1), QTime(10, 0));

// A download started at start.
DownloadUiState started(double progress, bool paused = false,
    std::optional<QDateTime> pauseStart = std::nullopt,
    std::chrono::milliseconds pausedTotal = std::chrono::milliseconds::zero())
{
    return {start, progress, paused, pauseStart, pausedTotal};
}

TEST(InternetSessionFormat, Sizes)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {5LL * 1073741824 / 2, "2.5 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatSize(bytes), text) << bytes;
}

TEST(InternetSessionFormat, Durations)
{
    const std::pair<std::chrono::milliseconds, const char *> cases[] = {
        {0ms, "0s"},
        {999ms, "0s"},
        {59s, "59s"},
        {60s, "1m 0s"},
        {3599s, "59m 59s"},
        {3600s, "1h 0m"},
        {90061s, "25h 1m"},
    };
    for (const auto &[duration, text] : cases)
        EXPECT_EQ(formatDuration(duration), text) << duration.count();
}

TEST(InternetSessionFormat, ActiveTimeLeavesPausesOut)
{
    const DownloadUiState running = started(0);
    EXPECT_EQ(activeDownloadTime(running, start.addSecs(7)), 7s);
    // A clock that went back never gives a negative time.
    EXPECT_EQ(activeDownloadTime(running, start.addSecs(-5)), 0ms);

    const DownloadUiState paused = started(0.5, true, start.addSecs(4), 2s);
    EXPECT_EQ(activeDownloadTime(paused, start.addSecs(100)), 2s);

    const DownloadUiState resumed = started(0.5, false, std::nullopt, 10s);
    EXPECT_EQ(activeDownloadTime(resumed, start.addSecs(16)), 6s);
}

TEST(InternetSessionFormat, ProgressDetails)
{
    struct Case
    {
        const char *name;
        qint64 size;
        DownloadUiState download;
        QDateTime now;
        const char *text;
    };
    const Case cases[] = {
        {"QuarterAfterFourSeconds", 10485760, started(0.25), start.addSecs(4),
            "2.5 MB downloaded \u00b7 7.5 MB remaining\n"
            "640.0 KB/s \u00b7 4s elapsed \u00b7 12s left"},
        {"JustStarted", 10485760, started(0), start,
            "0 B downloaded \u00b7 10.0 MB remaining\n"
            "calculating\u2026 \u00b7 0s elapsed \u00b7 calculating\u2026 left"},
        {"BytesButNoTimeYet", 2048, started(0.5), start,
            "1.0 KB downloaded \u00b7 1.0 KB remaining\n"
            "calculating\u2026 \u00b7 0s elapsed \u00b7 calculating\u2026 left"},
        {"EmptyFileComplete", 0, started(1.0), start.addSecs(1),
            "0 B downloaded \u00b7 0 B remaining\n"
            "calculating\u2026 \u00b7 1s elapsed \u00b7 calculating\u2026 left"},
        {"Paused", 10485760, started(0.25, true, start.addSecs(4)), start.addSecs(60),
            "2.5 MB downloaded \u00b7 7.5 MB remaining\n"
            "640.0 KB/s \u00b7 4s elapsed \u00b7 paused"},
        {"HalfByteRoundsAwayFromZero", 3, started(0.5), start.addSecs(1),
            "2 B downloaded \u00b7 1 B remaining\n"
            "2 B/s \u00b7 1s elapsed \u00b7 0s left"},
        // A day-long transfer of a terabyte: the products exceed 64 bits.
        {"LargeAndSlow", 1LL << 40, started(0.5), start.addSecs(86400),
            "512.0 GB downloaded \u00b7 512.0 GB remaining\n"
            "6.1 MB/s \u00b7 24h 0m elapsed \u00b7 24h 0m left"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progressDetails(c.size, c.download, c.now), QString::fromUtf8(c.text)) << c.name;
}

} // namespace
