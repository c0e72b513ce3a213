#include "screens/internet_session_format.h"

#include <cmath>

using namespace std::chrono;

namespace {

const QString calculating = QStringLiteral("calculating\u2026");

struct StateLook
{
    InternetConnectionState state;
    const char *title;
    const char *icon;
};

const StateLook looks[] = {
    {InternetConnectionState::Preparing, "Preparing secure session\u2026", "globe"},
    {InternetConnectionState::WaitingForPeer, "Waiting for the other device", "globe"},
    {InternetConnectionState::Connecting, "Connecting directly\u2026", "globe"},
    {InternetConnectionState::Connected, "Direct connection established", "link"},
    {InternetConnectionState::Disconnected, "Connection interrupted", "sync_problem"},
    {InternetConnectionState::Failed, "Direct connection unavailable", "link_off"},
    {InternetConnectionState::Closed, "Session closed", "globe"},
};

const StateLook &lookOf(InternetConnectionState state)
{
    for (const StateLook &look : looks) {
        if (look.state == state)
            return look;
    }
    return looks[0];
}

} // namespace

QString formatDuration(milliseconds duration)
{
    const qint64 totalSeconds
        = duration_cast<seconds>(std::max(duration, milliseconds::zero())).count();
    const qint64 hoursPart = totalSeconds / 3600;
    const qint64 minutesPart = totalSeconds / 60 % 60;
    const qint64 secondsPart = totalSeconds % 60;
    if (hoursPart > 0)
        return QStringLiteral("%1h %2m").arg(hoursPart).arg(minutesPart);
    if (totalSeconds >= 60)
        return QStringLiteral("%1m %2s").arg(totalSeconds / 60).arg(secondsPart);
    return QStringLiteral("%1s").arg(totalSeconds);
}

milliseconds activeDownloadTime(const DownloadUiState &download, const QDateTime &now)
{
    const QDateTime end = download.paused && download.pauseStart ? *download.pauseStart : now;
    const milliseconds active
        = milliseconds(download.startTime.msecsTo(end)) - download.pausedTotal;
    return std::max(active, milliseconds::zero());
}

QString progressDetails(qint64 size, const DownloadUiState &download, const QDateTime &now)
{
    const qint64 downloaded = std::llround(double(size) * download.progress);
    const qint64 remaining = size - downloaded;
    const milliseconds elapsed = activeDownloadTime(download, now);
    const qint64 elapsedMs = elapsed.count();

    QString speed = calculating;
    QString left = calculating;
    if (downloaded >= 1 && elapsedMs >= 1) {
        // Wide arithmetic: a day of elapsed milliseconds times a terabyte overflows 64 bits.
        const auto bytesPerSecond = qint64(std::floor(
            static_cast<long double>(downloaded) * 1000 / static_cast<long double>(elapsedMs)));
        const auto leftMs = qint64(std::floor(static_cast<long double>(elapsedMs)
            * static_cast<long double>(remaining) / static_cast<long double>(downloaded)));
        speed = formatSize(bytesPerSecond) + QStringLiteral("/s");
        left = formatDuration(milliseconds(leftMs));
    }
    const QString ending
        = download.paused ? QStringLiteral("paused") : left + QStringLiteral(" left");
    return formatSize(downloaded) + QStringLiteral(" downloaded \u00b7 ") + formatSize(remaining)
        + QStringLiteral(" remaining\n") + speed + QStringLiteral(" \u00b7 ")
        + formatDuration(elapsed) + QStringLiteral(" elapsed \u00b7 ") + ending;
}

QString connectionStateTitle(InternetConnectionState state)
{
    return QString::fromUtf8(lookOf(state).title);
}

QString connectionStateIcon(InternetConnectionState state)
{
    return QString::fromLatin1(lookOf(state).icon);
}
