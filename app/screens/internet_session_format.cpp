/*
 * Turns the state of a download, a connection or a guest into the words the user reads, and keeps
 * the samples a download's speed is worked out from. restartRate lays down the first sample and
 * recordProgress adds to it; recentRate and activeDownloadTime only read that state, and
 * progressDetails joins their results into one text. The caller passes in the present moment, so
 * nothing here reads a clock, and the one thing changed is the DownloadUiState handed over by
 * reference.
 */
#include "screens/internet_session_format.h"

#include "domain/visible_text.h"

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

// The first row is also what lookOf falls back to, so putting another row on top changes the look
// of a state that has no row.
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

// A negative duration counts as zero. 90,061 s gives 25 hours and 1501 % 60 = 1 minute, so "25h
// 1m": the odd second is dropped once there are hours.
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

// Leaves a single sample as the baseline. For a file of 1000 bytes at progress 0.4 it holds 400
// bytes, so what arrived earlier never counts towards the new speed.
void restartRate(DownloadUiState &download, qint64 size, const QDateTime &now)
{
    download.samples = {{now, std::llround(double(size) * download.progress)}};
}

void recordProgress(DownloadUiState &download, qint64 size, double fraction, const QDateTime &now)
{
    download.progress = fraction;
    // Only the first report of a full file sets the time, so a repeated one can't stretch the
    // elapsed time. This comes before the pause check because the last bytes may arrive while
    // paused.
    if (fraction >= 1 && !download.completedAt)
        download.completedAt = now;
    // Frames still in flight when the user paused say nothing of the speed after the pause.
    if (download.paused)
        return;
    download.samples.append({now, std::llround(double(size) * fraction)});
    // The oldest sample goes only when the next one is itself a full window old, so the span left
    // still covers the window. With samples at 0, 2, 6 and 8 s and now at 8 s, the one at 0 goes
    // (2 is 6 s old) and the one at 2 stays (6 is only 2 s old).
    while (download.samples.size() > 2
        && download.samples.at(1).at.msecsTo(now)
            >= duration_cast<milliseconds>(rateWindow).count())
        download.samples.removeFirst();
}

std::optional<double> recentRate(const DownloadUiState &download, const QDateTime &now)
{
    if (download.paused || download.samples.isEmpty())
        return std::nullopt;
    const ProgressSample &first = download.samples.first();
    // Measured up to now, not to the last sample, so a stall pulls the speed down: 10 MB over 5 s
    // is 2 MB/s, and after 5 more silent seconds 1 MB/s. The check below also keeps the divisor
    // from being zero or negative.
    const qint64 spanMs = first.at.msecsTo(now);
    if (spanMs < shortestRateSpan.count())
        return std::nullopt;
    const qint64 bytes = download.samples.last().bytes - first.bytes;
    // A reported fraction may be lower than the baseline's; the speed is then zero, not negative.
    return double(std::max<qint64>(bytes, 0)) * 1000 / double(spanMs);
}

milliseconds activeDownloadTime(const DownloadUiState &download, const QDateTime &now)
{
    // A pause still running is left out by ending the count where it began. Started at 0 s, paused
    // at 10 s with 3 s in pausedTotal, the result is 7 s however late now is.
    QDateTime end = download.paused && download.pauseStart ? *download.pauseStart : now;
    if (download.completedAt && *download.completedAt < end)
        end = *download.completedAt;
    const milliseconds active
        = milliseconds(download.startTime.msecsTo(end)) - download.pausedTotal;
    return std::max(active, milliseconds::zero());
}

QString progressDetails(qint64 size, const DownloadUiState &download, const QDateTime &now)
{
    const qint64 downloaded = std::llround(double(size) * download.progress);
    const qint64 remaining = std::max<qint64>(size - downloaded, 0);
    const milliseconds elapsed = activeDownloadTime(download, now);

    std::optional<double> rate;
    // Three sources for the speed: the average over the active time once complete, zero while
    // paused, otherwise the recent samples. The inner check avoids dividing by zero when the file
    // is empty or no time has passed.
    if (download.completedAt) {
        if (downloaded > 0 && elapsed.count() > 0)
            rate = double(downloaded) * 1000 / double(elapsed.count());
    } else if (download.paused)
        rate = 0;
    else
        rate = recentRate(download, now);

    QString speed = calculating;
    QString left = calculating;
    if (rate)
        speed = formatSize(qint64(std::floor(*rate))) + QStringLiteral("/s");
    // A stalled download has a rate of zero, which can't be divided by, so its time left stays
    // "calculating…". With 1001 bytes left at 1000 bytes per second it reads "2s".
    if (download.completedAt)
        left = formatDuration(milliseconds::zero());
    else if (rate && *rate > 0)
        // Rounded up: "0s left" while bytes remain would be untrue.
        left = formatDuration(seconds(qint64(std::ceil(double(remaining) / *rate))));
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

QString guestName(const InternetGuest &guest)
{
    const QString name = QStringLiteral("Guest %1").arg(guest.number);
    if (guest.device.isEmpty())
        return name;
    return name + QStringLiteral(" (") + visibleText(guest.device) + QLatin1Char(')');
}

QString guestStateLine(const InternetGuest &guest)
{
    switch (guest.state) {
    case InternetGuestState::Connected:
        return guestName(guest) + QStringLiteral(" connected");
    case InternetGuestState::Reconnecting:
        return guestName(guest) + QStringLiteral(" is reconnecting");
    // Leaves the switch for the text below, which needs the counts as well as the name. The name
    // is joined on outside the arg calls, so a "%1" in the device text is not taken for a
    // placeholder.
    case InternetGuestState::Gone:
        break;
    }
    // The exact count shows what a reconnect cost: the bytes beyond the files' own were sent
    // twice.
    return guestName(guest)
        + QStringLiteral(" left after %1 (%2 bytes sent)")
              .arg(guest.filesCompleted == 1 ? QStringLiteral("1 file")
                                             : QStringLiteral("%1 files").arg(guest.filesCompleted))
              .arg(guest.bytesSent);
}

QString guestActivity(const InternetGuest &guest)
{
    QString activity;
    // The four values of a running transfer go into one arg call, which fills all places in a
    // single pass: a file name containing "%2" is shown as it is.
    if (guest.state == InternetGuestState::Gone)
        activity = QStringLiteral("Gone");
    else if (guest.fileName.isEmpty())
        activity = QStringLiteral("Idle");
    else
        activity = QStringLiteral("Receiving %1: %2 of %3, %4/s")
                       .arg(visibleText(guest.fileName), formatSize(guest.fileSentBytes),
                           formatSize(guest.fileSize), formatSize(qint64(guest.bytesPerSecond)));
    // A guest that is reconnecting or gone gets no connection count, and a single connection is
    // not worth a mention.
    if (guest.state == InternetGuestState::Connected && guest.lanes > 1)
        activity += QStringLiteral(" · %1 connections").arg(guest.lanes);
    if (guest.filesCompleted > 0)
        activity += guest.filesCompleted == 1
            ? QStringLiteral(" · 1 file received")
            : QStringLiteral(" · %1 files received").arg(guest.filesCompleted);
    return activity;
}
