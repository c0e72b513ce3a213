#include "fuzz_support.h"
#include "platform/firebase/firebase_sse_parser.h"

// An event stream as the database sends it, cut into pieces wherever the network cuts it: the
// events must not depend on where the pieces end. The first byte seeds the cut points.
namespace {

bool sameEvents(const std::vector<SseEvent> &a, const std::vector<SseEvent> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].data != b[i].data)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::uint32_t cuts = data[0] * 2654435761u + 1;
    const QByteArray stream = fuzzByteArray(data + 1, size - 1);

    SseParser whole;
    const std::vector<SseEvent> expected = whole.feed(stream);

    SseParser pieces;
    std::vector<SseEvent> received;
    for (qsizetype at = 0; at < stream.size();) {
        cuts = cuts * 1664525u + 1013904223u;
        const qsizetype length = 1 + qsizetype(cuts >> 28);
        for (SseEvent &event : pieces.feed(stream.mid(at, length)))
            received.push_back(std::move(event));
        at += length;
    }
    FUZZ_CHECK(sameEvents(received, expected));

    // A new connection starts clean: a partial event of the old one never leaks into it.
    pieces.reset();
    FUZZ_CHECK(sameEvents(pieces.feed(stream), expected));
    return 0;
}
