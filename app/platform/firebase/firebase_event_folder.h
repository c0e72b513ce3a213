#pragma once

#include <QJsonValue>
#include <QString>
#include <optional>
#include <vector>

enum class ChildEventKind { Added, Changed, Removed };

struct ChildEvent
{
    ChildEventKind kind;
    QString key;
    // The new value, or for a removal the value the child had.
    QJsonValue value;

    friend bool operator==(const ChildEvent &, const ChildEvent &) = default;
};

struct FoldedEvents
{
    // Set when the watched value changed, and once for the very first snapshot.
    std::optional<QJsonValue> value;
    std::vector<ChildEvent> children;
};

// Folds a stream's "put" and "patch" events into a cache of the watched location and reports
// what changed. Because the outgoing events come from a diff, the full "put" that starts every
// reconnected stream repeats nothing that was already reported.
class EventFolder
{
public:
    // data is the event's JSON payload: {"path": "/rel", "data": ...}.
    FoldedEvents apply(const QString &eventName, const QJsonValue &data);

    const QJsonValue &cache() const { return m_cache; }

private:
    QJsonValue m_cache = QJsonValue::Null;
    bool m_reportedValue = false;
};
