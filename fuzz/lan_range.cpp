#include "fuzz_support.h"
#include "platform/http/http_message.h"
#include "services/lan/host_server_download.h"

#include <cstring>

// A Range header against a file length: what is accepted lies within the file. The same text
// as an If-Range date: one that is read names a time that reads back from its own form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first bytes pick the length, small ones mostly so that clamping is reached.
    std::uint64_t length = 0;
    if (size >= 1) {
        const std::uint8_t kind = data[0];
        ++data;
        --size;
        if (kind & 0x80) {
            const std::size_t taken = std::min<std::size_t>(size, sizeof length);
            std::memcpy(&length, data, taken);
            data += taken;
            size -= taken;
        } else {
            length = kind;
        }
    }
    const std::string_view header = fuzzBytes(data, size);
    try {
        const auto range = parseRange(header, length);
        if (range) {
            FUZZ_CHECK(length > 0);
            FUZZ_CHECK(range->start <= range->end);
            FUZZ_CHECK(range->end < length);
        }
    } catch (const MalformedRequestError &) {
    }
    if (const auto secs = parseHttpDate(header)) {
        const std::string formatted = formatHttpDate(*secs);
        FUZZ_CHECK(!formatted.empty() && parseHttpDate(formatted) == secs);
    }
    // No header at all is the whole file.
    FUZZ_CHECK(!parseRange(std::nullopt, length));
    return 0;
}
