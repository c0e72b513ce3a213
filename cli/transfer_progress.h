#pragma once

#include <QElapsedTimer>
#include <QString>
#include <optional>
#include <ostream>

// Shows the progress of one download after another. On a terminal each file has a bar redrawn
// in place (percentage, size, speed, time left) that stays as one summary line when the file is
// done; elsewhere each file is one line when it is done.
class TransferProgress
{
public:
    TransferProgress(std::ostream &out, bool terminal);

    void begin(const QString &label, qint64 totalBytes);
    void update(qint64 receivedBytes);
    // The file is in place; outcome follows the summary ("saved as ..." when renamed).
    void finish(const QString &outcome = {});
    // The file did not arrive; the bar, if any, is cleared so that the reason can follow.
    void abandon();

private:
    void draw();
    QString statistics() const;

    std::ostream &m_out;
    bool m_terminal;
    bool m_active = false;
    QString m_label;
    qint64 m_total = 0;
    qint64 m_received = 0;
    // What the first report said was there: more than nothing for a file an earlier run began.
    std::optional<qint64> m_resumedFrom;
    QElapsedTimer m_started;
    qint64 m_lastDrawn = -1;
};
