/*
 * Turns the input into a request of Cookie headers, one per line, and puts it to firstCookie and
 * isAuthorized against a password-protected share built afresh for each input.
 */
#include "fuzz_support.h"
#include "services/lan/host_server_access.h"
#include "services/lan/host_server_request.h"

// Cookie headers: the first access cookie decides, and only this share's token unlocks.
namespace {

const QString shareToken = QStringLiteral("fuzz-access-token");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // One Cookie header per line, spelled as clients do.
    HttpRequest request;
    std::string_view rest = fuzzBytes(data, size);
    while (!rest.empty()) {
        const auto [line, after] = splitFuzzInput(rest, "\n");
        // The count before the push picks the spelling: "Cookie" for the first header, "cookie"
        // for the second, so the lookup meets both.
        request.headers.push_back(
            {request.headers.size() % 2 ? "cookie" : "Cookie", std::string(line)});
        rest = after;
    }
    HostShare share;
    share.sessionId = QStringLiteral("fuzzsession");
    share.passwordDigest = passwordDigestFor(share.sessionId, QStringLiteral("secret"));
    share.accessToken = shareToken;

    const auto cookie = firstCookie(request, accessCookieName);
    if (cookie) {
        // The value found must occur verbatim in some header, neither decoded nor pieced together
        // from several.
        bool inSomeHeader = false;
        for (const HttpHeader &header : request.headers)
            inSomeHeader = inSomeHeader || header.value.find(*cookie) != std::string::npos;
        FUZZ_CHECK(inSomeHeader);
    }
    if (isAuthorized(share, request))
        FUZZ_CHECK(cookie && *cookie == shareToken.toStdString());
    return 0;
}
