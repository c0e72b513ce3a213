/*
 * Keeps a set of byte spans in a map from start to end, sorted and merged on insertion. Because
 * spans neither overlap nor touch, each query needs to look at only one neighbour of a map
 * position, and firstGap combines two such sets to find bytes that neither holds.
 */
#include "services/internet/byte_ranges.h"

#include <QList>
#include <algorithm>

ByteRanges ByteRanges::prefix(qint64 end)
{
    ByteRanges ranges;
    ranges.add(0, end);
    return ranges;
}

void ByteRanges::add(qint64 start, qint64 end)
{
    if (start >= end)
        return;
    // Merge with every span that touches [start, end).
    auto first = m_spans.upper_bound(start);
    // The span before may reach start. With 0-10 and 20-30 held, adding 10-20 steps back to 0-10,
    // swallows both and leaves 0-30.
    if (first != m_spans.begin() && std::prev(first)->second >= start)
        --first;
    auto last = first;
    while (last != m_spans.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, last->second);
        // Swallowed spans leave the total here and return as part of the merged length, so shared
        // bytes count once.
        m_total -= last->second - last->first;
        ++last;
    }
    m_spans.erase(first, last);
    m_spans.emplace(start, end);
    m_total += end - start;
}

qint64 ByteRanges::prefixEnd() const
{
    if (m_spans.empty() || m_spans.begin()->first != 0)
        return 0;
    return m_spans.begin()->second;
}

bool ByteRanges::covers(qint64 start, qint64 end) const
{
    // An empty range is covered by any set, yet overlaps none.
    if (start >= end)
        return true;
    // Touching spans are merged, so a covered range lies within one span: the last that starts at
    // or before start.
    auto span = m_spans.upper_bound(start);
    if (span == m_spans.begin())
        return false;
    --span;
    return span->first <= start && span->second >= end;
}

bool ByteRanges::overlaps(qint64 start, qint64 end) const
{
    if (start >= end)
        return false;
    // Of the spans starting before end, the last also reaches furthest, so it alone decides.
    auto span = m_spans.lower_bound(end);
    if (span == m_spans.begin())
        return false;
    --span;
    return span->second > start;
}

std::optional<std::pair<qint64, qint64>> ByteRanges::firstGap(
    qint64 from, qint64 limit, const ByteRanges &other) const
{
    // Skips forward past whatever either set holds at the candidate start.
    const auto skipHeld = [](const ByteRanges &ranges, qint64 at) {
        auto span = ranges.m_spans.upper_bound(at);
        if (span != ranges.m_spans.begin() && std::prev(span)->second > at)
            return std::prev(span)->second;
        return at;
    };
    qint64 start = from;
    while (start < limit) {
        // Repeated because leaving a span of one set can land in a span of the other. With 0-10
        // and 20-30 here and 10-20 in other, start goes from 0 to 20, then to 30, where it stays.
        const qint64 skipped = skipHeld(other, skipHeld(*this, start));
        if (skipped == start)
            break;
        start = skipped;
    }
    if (start >= limit)
        return std::nullopt;
    qint64 end = limit;
    for (const ByteRanges *ranges : {this, &other}) {
        // Neither set holds start, so the gap runs to the nearest span beginning after it, or to
        // limit.
        const auto next = ranges->m_spans.upper_bound(start);
        if (next != ranges->m_spans.end())
            end = std::min(end, next->first);
    }
    return std::pair(start, end);
}

qint64 ByteRanges::missingBelow(qint64 limit, const ByteRanges &other) const
{
    qint64 missing = 0;
    qint64 at = 0;
    while (const auto gap = firstGap(at, limit, other)) {
        missing += gap->second - gap->first;
        // The gap ends at a held span or at limit, so each round moves forward.
        at = gap->second;
    }
    return missing;
}

QByteArray ByteRanges::toText() const
{
    QByteArray text;
    for (const auto &[start, end] : m_spans) {
        if (!text.isEmpty())
            text += ',';
        text += QByteArray::number(start) + '-' + QByteArray::number(end);
    }
    return text;
}

std::optional<ByteRanges> ByteRanges::fromText(const QByteArray &text, qint64 limit)
{
    ByteRanges ranges;
    // Blank text is a valid empty set, not a malformed one.
    if (text.trimmed().isEmpty())
        return ranges;
    for (const QByteArray &pair : text.trimmed().split(',')) {
        const QList<QByteArray> bounds = pair.split('-');
        bool startOk = false;
        bool endOk = false;
        if (bounds.size() != 2)
            return std::nullopt;
        const qint64 start = bounds[0].toLongLong(&startOk);
        const qint64 end = bounds[1].toLongLong(&endOk);
        // Empty or reversed pairs such as "5-5" are refused, while overlapping or touching ones
        // are accepted and merged by add.
        if (!startOk || !endOk || start < 0 || end <= start || end > limit)
            return std::nullopt;
        ranges.add(start, end);
    }
    return ranges;
}
