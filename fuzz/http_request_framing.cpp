#include "fuzz_support.h"
#include "http_fuzz_request.h"

// Raw request bytes through the server's parser, its head limits and its framing check: what
// passes names one host at most, has an origin-form target and one framing for its body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto request = serverRequestFrom(fuzzBytes(data, size));
    if (!request)
        return 0;
    FUZZ_CHECK(request->target.starts_with('/'));
    FUZZ_CHECK(request->headers.size() <= HttpServerLimits().maxHeaderFields);
    FUZZ_CHECK(request->headerValues("Host").size() <= 1);
    FUZZ_CHECK(request->version < 11 || request->header("Host"));
    if (request->header("Transfer-Encoding"))
        FUZZ_CHECK(!request->header("Content-Length"));
    FUZZ_CHECK(request->body.size() <= HttpServerLimits().maxBodyBytes);
    FUZZ_CHECK(request->path().size() + request->query().size() <= request->target.size());
    return 0;
}
