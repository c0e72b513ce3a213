/*
 * Keeps one download's state from begin to finish or abandon and writes it to the given stream. On
 * a terminal, begin and update redraw one line by returning to its start and erasing it; elsewhere
 * only finish writes. begin must come first, since it starts the clock and clears the resume point
 * that the rates depend on.
 */
#include "transfer_progress.h"

#include "screens/internet_session_format.h"

#include <algorithm>

namespace {

// Redrawing more often only costs the terminal time.
constexpr qint64 redrawPeriodMs = 100;
constexpr int barWidth = 24;
constexpr qsizetype longestLabel = 40;

QString elided(const QString &label)
{
    if (label.size() <= longestLabel)
        return label;
    // Keeps the end of the label: 41 characters become the ellipsis and the last 39, so the result
    // is again 40.
    return QStringLiteral("…") + label.right(longestLabel - 1);
}

} // namespace

TransferProgress::TransferProgress(std::ostream &out, bool terminal)
    : m_out(out)
    , m_terminal(terminal)
{
}

void TransferProgress::begin(const QString &label, qint64 totalBytes)
{
    m_active = true;
    m_label = label;
    m_total = totalBytes;
    m_received = 0;
    m_resumedFrom.reset();
    m_lastDrawn = -1;
    // Must run before draw, which reads this clock.
    m_started.start();
    draw();
}

void TransferProgress::update(qint64 receivedBytes)
{
    // The first report of a file an earlier run began says what it held; only the rest
    // arrives at this run's rate.
    if (!m_resumedFrom)
        m_resumedFrom = receivedBytes;
    m_received = receivedBytes;
    // m_lastDrawn counts milliseconds since begin; a report that comes too soon is stored but not
    // shown.
    if (m_terminal && m_started.elapsed() - m_lastDrawn >= redrawPeriodMs)
        draw();
}

QString TransferProgress::statistics() const
{
    const qint64 elapsed = m_started.elapsed();
    const double fraction = m_total == 0 ? 1.0 : std::clamp(double(m_received) / m_total, 0.0, 1.0);
    QString text = QStringLiteral("%1%  %2 of %3")
                       .arg(fraction * 100, 5, 'f', 1)
                       .arg(formatSize(m_received), formatSize(m_total));
    const qint64 moved = m_received - m_resumedFrom.value_or(0);
    // Both values are divisors below, and the first report moves nothing, so it shows no rate.
    // With 1000 bytes in total, 400 resumed and 600 reached after 2000 ms, moved is 200: 100
    // bytes/s and 4000 ms left.
    if (moved > 0 && elapsed > 0) {
        const qint64 bytesPerSecond = moved * 1000 / elapsed;
        const qint64 left = elapsed * (m_total - m_received) / moved;
        text += QStringLiteral("  %1/s  %2 left")
                    .arg(formatSize(bytesPerSecond),
                        formatDuration(std::chrono::milliseconds(left)));
    }
    return text;
}

void TransferProgress::draw()
{
    if (!m_terminal || !m_active)
        return;
    m_lastDrawn = m_started.elapsed();
    const double fraction = m_total == 0 ? 1.0 : std::clamp(double(m_received) / m_total, 0.0, 1.0);
    // The clamped fraction keeps this within 0 to barWidth, so neither repeat count below goes
    // negative; 0.5 gives 12 of each character.
    const int filled = int(fraction * barWidth);
    const QString bar
        = QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('.'));
    m_out << "\r\033[K" << elided(m_label).toStdString() << "  [" << bar.toStdString() << "] "
          << statistics().toStdString() << std::flush;
}

void TransferProgress::finish(const QString &outcome)
{
    const qint64 elapsed = m_started.elapsed();
    QString line = m_label + QStringLiteral("  ") + formatSize(m_total) + QStringLiteral(" in ")
        + formatDuration(std::chrono::milliseconds(elapsed));
    const qint64 resumedFrom = m_resumedFrom.value_or(0);
    // The average leaves out bytes an earlier run fetched.
    if (elapsed > 0 && m_total > resumedFrom)
        line += QStringLiteral(" (%1/s)").arg(formatSize((m_total - resumedFrom) * 1000 / elapsed));
    if (resumedFrom > 0)
        line += QStringLiteral(", continued from ") + formatSize(resumedFrom);
    if (!outcome.isEmpty())
        line += QStringLiteral(", ") + outcome;
    m_out << (m_terminal ? "\r\033[K" : "") << line.toStdString() << std::endl;
    m_active = false;
}

void TransferProgress::abandon()
{
    if (m_terminal && m_active)
        m_out << "\r\033[K" << std::flush;
    m_active = false;
}
