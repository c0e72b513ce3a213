/*
 * Checks the two steps that turn a Firebase event stream into database changes. SseParser cuts raw
 * chunks into named events with data; EventFolder applies put and patch events to the state it
 * keeps and returns the new value, if it changed, with the children added, changed or removed.
 * Both hold state between calls, so the order of the calls matters.
 */
#include "platform/firebase/firebase_event_folder.h"
#include "platform/firebase/firebase_sse_parser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// A QJsonDocument holds an object or an array, so the brackets let a bare 5 or null parse as well;
// the first element is the value.
QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

struct StreamEvent
{
    const char *name;
    const char *path;
    const char *data;
};

// The results of all events in a case are pooled into one list of values and one of children.
struct FoldCase
{
    const char *label;
    std::vector<StreamEvent> setup;
    std::vector<StreamEvent> events;
    // The value events of `events`, in order (JSON texts).
    std::vector<const char *> values;
    std::vector<ChildEvent> children;
};

ChildEvent added(const char *key, const char *value)
{
    return {ChildEventKind::Added, key, json(value)};
}
// Carries the whole child, not just the part written: putting 5 at /a/deep reports a as
// {"deep":5}.
ChildEvent changed(const char *key, const char *value)
{
    return {ChildEventKind::Changed, key, json(value)};
}
// Carries the value the child had before it went: deleting a from {"a":1,"b":2} reports 1.
ChildEvent removed(const char *key, const char *value)
{
    return {ChildEventKind::Removed, key, json(value)};
}

const StreamEvent initialAB {"put", "/", R"({"a":1,"b":2})"};

class EventFolding : public testing::TestWithParam<FoldCase>
{
};

TEST_P(EventFolding, ReportsValueAndChildChanges)
{
    const FoldCase &c = GetParam();
    EventFolder folder;
    // Results of the setup events are dropped; they only bring the folder to its starting state.
    for (const StreamEvent &e : c.setup)
        folder.apply(e.name, QJsonObject {{"path", e.path}, {"data", json(e.data)}});

    std::vector<QJsonValue> values;
    std::vector<ChildEvent> children;
    for (const StreamEvent &e : c.events) {
        const FoldedEvents folded
            = folder.apply(e.name, QJsonObject {{"path", e.path}, {"data", json(e.data)}});
        // No value comes back when an event leaves the state as it was, as after a reconnect that
        // repeats it.
        if (folded.value)
            values.push_back(*folded.value);
        children.insert(children.end(), folded.children.begin(), folded.children.end());
    }

    std::vector<QJsonValue> expectedValues;
    for (const char *v : c.values)
        expectedValues.push_back(json(v));
    EXPECT_EQ(values, expectedValues);
    EXPECT_EQ(children, c.children);
}

// Null and {} both mean absence, and emptied parents go too: clearing /c/host/k1 removes host,
// then c, and the root becomes null. A patch key may itself be a path, as "c/d" is. A folder that
// has seen nothing still reports a first null, but only once.
INSTANTIATE_TEST_SUITE_P(Cases, EventFolding,
    testing::Values(FoldCase {"initialPut", {}, {initialAB}, {R"({"a":1,"b":2})"},
                        {added("a", "1"), added("b", "2")}},
        FoldCase {"putNewChild", {initialAB}, {{"put", "/c", R"({"x":true})"}},
            {R"({"a":1,"b":2,"c":{"x":true}})"}, {added("c", R"({"x":true})")}},
        FoldCase {"putDeepPath", {initialAB}, {{"put", "/a/deep", "5"}},
            {R"({"a":{"deep":5},"b":2})"}, {changed("a", R"({"deep":5})")}},
        FoldCase {"patchDeletesAndChanges", {initialAB}, {{"patch", "/", R"({"a":null,"b":3})"}},
            {R"({"b":3})"}, {removed("a", "1"), changed("b", "3")}},
        FoldCase {"patchMultiSegmentKey", {initialAB}, {{"patch", "/", R"({"c/d":1})"}},
            {R"({"a":1,"b":2,"c":{"d":1}})"}, {added("c", R"({"d":1})")}},
        FoldCase {"putRootNull", {initialAB}, {{"put", "/", "null"}}, {"null"},
            {removed("a", "1"), removed("b", "2")}},
        FoldCase {"nullAndEmptyObjectDelete", {initialAB},
            {{"put", "/a", "null"}, {"put", "/b", "{}"}}, {R"({"b":2})", "null"},
            {removed("a", "1"), removed("b", "2")}},
        FoldCase {"reconnectWithSameState", {initialAB}, {initialAB}, {}, {}},
        FoldCase {"reconnectWithNewChild", {initialAB}, {{"put", "/", R"({"a":1,"b":2,"c":3})"}},
            {R"({"a":1,"b":2,"c":3})"}, {added("c", "3")}},
        FoldCase {"initialNullReportsValueOnce", {}, {{"put", "/", "null"}, {"put", "/", "null"}},
            {"null"}, {}},
        FoldCase {"keepAliveAndUnknownEventsAreIgnored", {initialAB},
            {{"keep-alive", "/", "null"}, {"cancel", "/", "null"}}, {}, {}},
        FoldCase {"deletingLastGrandchildPrunesChild", {{"put", "/", R"({"c":{"host":{"k1":1}}})"}},
            {{"put", "/c/host/k1", "null"}}, {"null"}, {removed("c", R"({"host":{"k1":1}})")}}),
    [](const testing::TestParamInfo<FoldCase> &info) { return std::string(info.param.label); });

TEST(SseParser, FramesEventsAcrossChunksAndLineEndings)
{
    SseParser parser;
    std::vector<SseEvent> events;
    // The first chunk ends between \r and \n, which must count as one line end and not as the
    // blank line that closes an event. The later ones mix CRLF, LF and lone CR, a comment line, a
    // missing space after the colon, and two data lines that are joined by \n.
    const QByteArray chunks[] = {
        "event: put\r",
        "\ndata: {\"path\":\"/\",",
        "\"data\":1}\r\n\r\n: a comment\nevent:keep-alive\ndata: null\n\n",
        "event: patch\rdata: line1\rdata: line2\rid: 7\r\r",
        "event: cancel\n",
    };
    for (const QByteArray &chunk : chunks) {
        const auto part = parser.feed(chunk);
        events.insert(events.end(), part.begin(), part.end());
    }
    // "cancel" is not counted, because no blank line has closed it yet.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "put");
    EXPECT_EQ(events[0].data, R"({"path":"/","data":1})");
    EXPECT_EQ(events[1].name, "keep-alive");
    EXPECT_EQ(events[1].data, "null");
    EXPECT_EQ(events[2].name, "patch");
    EXPECT_EQ(events[2].data, "line1\nline2");

    // A new connection drops the half-received "cancel".
    parser.reset();
    // A blank line ends an event, and after the reset there is none to end.
    EXPECT_TRUE(parser.feed("\n").empty());
}

} // namespace
