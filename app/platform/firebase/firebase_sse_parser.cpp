/*
 * Cuts a byte stream into lines and gathers them into events. feed keeps an unfinished line in
 * m_pending, while takeLine collects the name and data until a blank line completes the event, so
 * one event may arrive over several calls.
 */
#include "platform/firebase/firebase_sse_parser.h"

std::vector<SseEvent> SseParser::feed(const QByteArray &bytes)
{
    std::vector<SseEvent> events;
    m_pending.append(bytes);
    qsizetype start = 0;
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        const char c = m_pending.at(i);
        if (c != '\n' && c != '\r')
            continue;
        // A "\r" at the very end may be the first half of "\r\n": wait for more bytes.
        if (c == '\r' && i + 1 == m_pending.size())
            break;
        takeLine(m_pending.mid(start, i - start), events);
        // The check above has made sure that a byte follows the "\r".
        if (c == '\r' && m_pending.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    m_pending.remove(0, start);
    return events;
}

void SseParser::reset()
{
    m_pending.clear();
    m_eventName.clear();
    m_data.clear();
    m_hasData = false;
}

void SseParser::takeLine(const QByteArray &line, std::vector<SseEvent> &events)
{
    if (line.isEmpty()) {
        // Blank lines with nothing gathered give no event, but a name without data does.
        if (m_hasData || !m_eventName.isEmpty())
            events.push_back(SseEvent {m_eventName, m_data});
        m_eventName.clear();
        m_data.clear();
        m_hasData = false;
        return;
    }
    if (line.startsWith(':'))
        return;
    const qsizetype colon = line.indexOf(':');
    const QByteArray field = colon < 0 ? line : line.left(colon);
    QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
    // Just one space after the colon belongs to the framing; further ones are part of the value.
    if (value.startsWith(' '))
        value.remove(0, 1);
    if (field == "event") {
        m_eventName = QString::fromUtf8(value);
    } else if (field == "data") {
        // The flag, unlike a test for empty m_data, counts an empty first line: "data:" then
        // "data: x" gives "\nx".
        if (m_hasData)
            m_data.append('\n');
        m_data.append(value);
        m_hasData = true;
    }
}
