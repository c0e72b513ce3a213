#include "fuzz_support.h"
#include "services/lan/host_server_access.h"
#include "services/lan/host_server_request.h"

// The unlock form's body: decoded by the form rules, and only the right password unlocks.
namespace {

const QString password = QStringLiteral("hunter2");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view body = fuzzBytes(data, size);
    std::optional<QString> typed;
    try {
        // Names and values are decoded, so they may hold "&" and "=" ("%26", "%3D").
        const auto fields = parseFormFields(body);
        if (fields.contains(QStringLiteral("password")))
            typed = fields.value(QStringLiteral("password"));
    } catch (const FormSyntaxError &) {
    } catch (const FormEncodingError &) {
    }

    HostShare share;
    share.sessionId = QStringLiteral("fuzzsession");
    share.passwordDigest = passwordDigestFor(share.sessionId, password);
    share.accessToken = QStringLiteral("fuzz-access-token");
    HttpRequest request;
    request.method = "POST";
    request.target = "/s/fuzzsession/login";
    request.clientAddress = "192.0.2.7";
    request.body = std::string(body);
    try {
        const HttpResponse response = handleLogin(share, request);
        FUZZ_CHECK(response.status == 303 || response.status == 401);
        // A body that is not UTF-8 as sent is refused whatever its escapes decode to.
        const bool right = typed == password && decodeUtf8Strictly(body);
        FUZZ_CHECK((response.status == 303) == right);
    } catch (const FormSyntaxError &) {
        // Answered 500 by the router, as a malformed form always was.
    }
    return 0;
}
