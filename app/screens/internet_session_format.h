#pragma once

#include "domain/byte_size.h"
#include "services/internet/internet_peer_session.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <optional>

// One download the Internet session screen started and has not finished yet.
struct DownloadUiState
{
    QDateTime startTime;
    // The last fraction reported for the file, 0 to 1.
    double progress = 0;
    bool paused = false;
    std::optional<QDateTime> pauseStart;
    std::chrono::milliseconds pausedTotal {0};
};

// "59s", "1m 0s", "25h 1m": every part rounded down, nothing padded.
QString formatDuration(std::chrono::milliseconds duration);

// The time the download has been running, without its pauses; stands still while paused.
std::chrono::milliseconds activeDownloadTime(const DownloadUiState &download, const QDateTime &now);

// Up to two lines: amounts downloaded and remaining, then speed, elapsed time and time left
// (or "paused").
QString progressDetails(qint64 size, const DownloadUiState &download, const QDateTime &now);

// The title and line icon a connection state is shown with, on the screen and in the terminal.
QString connectionStateTitle(InternetConnectionState state);
QString connectionStateIcon(InternetConnectionState state);
