#pragma once

#include "domain/byte_size.h"
#include "services/internet/internet_peer_session.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <optional>

// The speed shown is the rate over about this much of the recent past, so that it follows
// changes and falls when the transfer stalls.
inline constexpr std::chrono::seconds rateWindow {5};
// The shortest time a speed (and the time left from it) is estimated over.
inline constexpr std::chrono::milliseconds shortestRateSpan {1000};

// How much of a file had arrived at a moment.
struct ProgressSample
{
    QDateTime at;
    qint64 bytes = 0;
};

// One download the Internet session screen started and has not finished yet.
struct DownloadUiState
{
    QDateTime startTime;
    // The last fraction reported for the file, 0 to 1.
    double progress = 0;
    bool paused = false;
    std::optional<QDateTime> pauseStart;
    std::chrono::milliseconds pausedTotal {0};
    // Progress since the start or the last resume, oldest first; the first is at least
    // rateWindow old once there is that much.
    QList<ProgressSample> samples;
    // When the last byte arrived: the elapsed time stops there.
    std::optional<QDateTime> completedAt;
};

// Starts measuring the speed afresh from now: at the start and on resuming.
void restartRate(DownloadUiState &download, qint64 size, const QDateTime &now);

// Takes in a newly reported fraction of a file of size bytes.
void recordProgress(DownloadUiState &download, qint64 size, double fraction, const QDateTime &now);

// Bytes per second over the recent samples up to now; none while they span less than
// shortestRateSpan, or while paused.
std::optional<double> recentRate(const DownloadUiState &download, const QDateTime &now);

// "59s", "1m 0s", "25h 1m": every part rounded down, nothing padded.
QString formatDuration(std::chrono::milliseconds duration);

// The time the download has been running, without its pauses; stands still while paused and
// once complete.
std::chrono::milliseconds activeDownloadTime(const DownloadUiState &download, const QDateTime &now);

// Up to two lines: amounts downloaded and remaining, then the recent speed, elapsed time and
// time left (or "paused"); the speed and the time left read "calculating…" until they can be
// estimated. A complete file shows its average speed.
QString progressDetails(qint64 size, const DownloadUiState &download, const QDateTime &now);

// The title and line icon a connection state is shown with, on the screen and in the terminal.
QString connectionStateTitle(InternetConnectionState state);
QString connectionStateIcon(InternetConnectionState state);

// "Guest 2 (Firefox on Linux)": how the host names a guest, its device text made visible.
QString guestName(const InternetGuest &guest);
// "Guest 2 (Firefox on Linux) connected", "… is reconnecting",
// "… left after 3 files (1048576 bytes sent)".
QString guestStateLine(const InternetGuest &guest);
// What a guest is doing: "Receiving docs/a.pdf: 40.0 MB of 100.0 MB, 5.0 MB/s" or "Idle",
// with the files it completed.
QString guestActivity(const InternetGuest &guest);
