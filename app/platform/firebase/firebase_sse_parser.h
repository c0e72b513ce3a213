#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

struct SseEvent
{
    QString name;
    QByteArray data;
};

// Incremental Server-Sent-Events framing: bytes in, complete events out. Lines may end in
// "\n", "\r\n" or "\r"; several "data" lines join with "\n"; comments and unknown fields are
// ignored.
class SseParser
{
public:
    std::vector<SseEvent> feed(const QByteArray &bytes);
    // Forgets a partial event, for a new connection.
    void reset();

private:
    void takeLine(const QByteArray &line, std::vector<SseEvent> &events);

    QByteArray m_pending;
    QString m_eventName;
    QByteArray m_data;
    bool m_hasData = false;
};
