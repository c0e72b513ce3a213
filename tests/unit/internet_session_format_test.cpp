/*
 * Pins the text shown for sizes, durations and download progress. The two builders play a
 * download's life on a fixed clock: one sets the state's fields directly, the other restarts the
 * rate and feeds it progress reports, as the speed is worked out from those reports. The tests
 * then ask for the result at a chosen moment, so no real time has to pass.
 */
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
    DownloadUiState download;
    download.startTime = start;
    download.progress = progress;
    download.paused = paused;
    download.pauseStart = pauseStart;
    download.pausedTotal = pausedTotal;
    return download;
}

TEST(InternetSessionFormat, Sizes)
{
    // The unit is chosen from the byte count before rounding, so 1048575 bytes, or 1023.999 KB,
    // read 1024.0 KB and not 1.0 MB.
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
    // Fractions of a second are cut off, seconds are dropped from one hour on, and hours do not
    // turn into days: 90061 s is 25 h 1 min 1 s.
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

    // The pause began at 4 s and earlier pauses took 2 s, so 4 - 2 = 2 s were active, however late
    // the question comes.
    const DownloadUiState paused = started(0.5, true, start.addSecs(4), 2s);
    EXPECT_EQ(activeDownloadTime(paused, start.addSecs(100)), 2s);

    const DownloadUiState resumed = started(0.5, false, std::nullopt, 10s);
    EXPECT_EQ(activeDownloadTime(resumed, start.addSecs(16)), 6s);
}

// A download started at start that reported the fractions at the given seconds after it.
DownloadUiState fed(qint64 size, std::initializer_list<std::pair<double, double>> reports)
{
    DownloadUiState download = started(0);
    // restartRate comes first, so that the reports are measured from zero bytes at the start time.
    restartRate(download, size, start);
    for (const auto &[second, fraction] : reports)
        recordProgress(download, size, fraction, start.addMSecs(qint64(second * 1000)));
    return download;
}

TEST(InternetSessionFormat, ProgressDetails)
{
    constexpr qint64 tenMiB = 10485760;
    DownloadUiState paused = fed(tenMiB, {{1, 0.1}, {2, 0.2}, {3, 0.25}});
    paused.paused = true;
    paused.pauseStart = start.addSecs(4);
    // A frame that was in flight when the pause began.
    recordProgress(paused, tenMiB, 0.3, start.addSecs(5));
    const DownloadUiState tiny = fed(11, {{0.05, 1.0}});

    struct Case
    {
        const char *name;
        qint64 size;
        DownloadUiState download;
        QDateTime now;
        const char *text;
    };
    // Speed and time left can be worked out by hand. RecentRateAfterASpeedUp: between 3 s and 8 s
    // the fraction grows from 0.15 to 0.8, so 6.5 MB in 5 s is 1.3 MB/s, and the 2.0 MB left take
    // 1.54 s, shown as 2s. Stalled: 3072 KB over all 11 s is 279.3 KB/s. LargeAndSlow: a tenth of
    // the file, 102.4 GB, in 5 s is 20.5 GB/s, and 512 GB take 25 s. LeftRoundsUp: half of 3 bytes
    // is 1.5, shown as 2, which leaves 1.
    const Case cases[] = {
        {"Steady", tenMiB, fed(tenMiB, {{1, 0.1}, {2, 0.2}, {3, 0.3}, {4, 0.4}}), start.addSecs(4),
            "4.0 MB downloaded \u00b7 6.0 MB remaining\n"
            "1.0 MB/s \u00b7 4s elapsed \u00b7 6s left"},
        // Over the last five seconds, not since the start (which would say 1.0 MB/s).
        {"RecentRateAfterASpeedUp", tenMiB,
            fed(tenMiB,
                {{1, 0.05}, {2, 0.1}, {3, 0.15}, {4, 0.2}, {5, 0.35}, {6, 0.5}, {7, 0.65},
                    {8, 0.8}}),
            start.addSecs(8),
            "8.0 MB downloaded \u00b7 2.0 MB remaining\n"
            "1.3 MB/s \u00b7 8s elapsed \u00b7 2s left"},
        {"JustStarted", tenMiB, started(0), start,
            "0 B downloaded \u00b7 10.0 MB remaining\n"
            "calculating\u2026 \u00b7 0s elapsed \u00b7 calculating\u2026 left"},
        // A burst at the start is no estimate: it once read "0s left" with 17 MB to go.
        {"TooSoonToTell", tenMiB, fed(tenMiB, {{0.2, 0.5}}), start.addMSecs(500),
            "5.0 MB downloaded \u00b7 5.0 MB remaining\n"
            "calculating\u2026 \u00b7 0s elapsed \u00b7 calculating\u2026 left"},
        // Nothing arrived for a while: the speed falls instead of staying as it was.
        {"Stalled", tenMiB, fed(tenMiB, {{1, 0.1}, {2, 0.3}}), start.addSecs(11),
            "3.0 MB downloaded \u00b7 7.0 MB remaining\n"
            "279.3 KB/s \u00b7 11s elapsed \u00b7 26s left"},
        {"PausedShowsNoStaleSpeed", tenMiB, paused, start.addSecs(60),
            "3.0 MB downloaded \u00b7 7.0 MB remaining\n"
            "0 B/s \u00b7 4s elapsed \u00b7 paused"},
        // Elapsed stops when the last byte came, and the speed is the file's own.
        {"CompleteTinyFile", 11, tiny, start.addSecs(30),
            "11 B downloaded \u00b7 0 B remaining\n"
            "220 B/s \u00b7 0s elapsed \u00b7 0s left"},
        {"EmptyFileComplete", 0, fed(0, {{1, 1.0}}), start.addSecs(5),
            "0 B downloaded \u00b7 0 B remaining\n"
            "calculating\u2026 \u00b7 1s elapsed \u00b7 0s left"},
        {"LeftRoundsUp", 3, fed(3, {{0, 0.0}, {1, 0.5}}), start.addSecs(1),
            "2 B downloaded \u00b7 1 B remaining\n"
            "2 B/s \u00b7 1s elapsed \u00b7 1s left"},
        {"LargeAndSlow", 1LL << 40, fed(1LL << 40, {{86395, 0.4}, {86400, 0.5}}),
            start.addSecs(86400),
            "512.0 GB downloaded \u00b7 512.0 GB remaining\n"
            "20.5 GB/s \u00b7 24h 0m elapsed \u00b7 25s left"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progressDetails(c.size, c.download, c.now).toStdString(), c.text) << c.name;
}

} // namespace
