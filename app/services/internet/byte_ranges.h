#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <map>
#include <optional>
#include <utility>

// Which bytes of a file are held: disjoint, non-adjacent half-open spans [start, end). A download
// spread over several connections fills its file out of order, and resumes from this set.
class ByteRanges
{
public:
    ByteRanges() = default;
    // Everything from 0 up to end.
    static ByteRanges prefix(qint64 end);

    void add(qint64 start, qint64 end);
    void clear() { m_spans.clear(); }
    bool isEmpty() const { return m_spans.empty(); }
    qint64 total() const { return m_total; }
    // Where the span held from byte 0 ends: 0 when byte 0 is not held.
    qint64 prefixEnd() const;
    bool covers(qint64 start, qint64 end) const;
    bool overlaps(qint64 start, qint64 end) const;
    // The first span within [from, limit) that is held neither here nor in other, if any.
    std::optional<std::pair<qint64, qint64>> firstGap(
        qint64 from, qint64 limit, const ByteRanges &other) const;
    // Bytes of [0, limit) held neither here nor in other.
    qint64 missingBelow(qint64 limit, const ByteRanges &other) const;
    const std::map<qint64, qint64> &spans() const { return m_spans; }

    // A compact text for a file beside the download: "start-end" pairs separated by commas.
    QByteArray toText() const;
    // The set a text describes, every span within [0, limit); none when it is malformed.
    static std::optional<ByteRanges> fromText(const QByteArray &text, qint64 limit);

    friend bool operator==(const ByteRanges &, const ByteRanges &) = default;

private:
    // start -> end
    std::map<qint64, qint64> m_spans;
    qint64 m_total = 0;
};
