#include "domain/path_rules.h"
#include "fuzz_support.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_request.h"
#include "services/lan/host_server_share.h"

// A request target ("/s/<id>?path=...&download=..."): its path segments, its query parameters,
// and the relative path the "path" parameter names, which must never escape the share.
namespace {

void checkConfined(const QStringList &names)
{
    for (const QString &name : names) {
        FUZZ_CHECK(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."));
        FUZZ_CHECK(!name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0)));
    }
    // No drive letter ("C:"), which Windows would take as absolute.
    if (!names.isEmpty() && names.first().size() >= 2 && names.first()[1] == u':') {
        const char16_t c = names.first()[0].unicode();
        FUZZ_CHECK(!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')));
    }
}

void checkRelativePath(const QString &text)
{
    try {
        checkConfined(validateRelativePath(text));
    } catch (const MalformedRequestError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    HttpRequest request;
    request.target = std::string(fuzzBytes(data, size));
    // Decoded segments may hold "/" ("%2F"); they only ever match fixed route names.
    requestPathSegments(request.path());
    for (const QString &name : {QStringLiteral("path"), QStringLiteral("download")}) {
        try {
            if (const auto value = queryParameter(request, name))
                checkRelativePath(*value);
        } catch (const MalformedRequestError &) {
        }
    }
    if (const auto text = decodeUtf8Strictly(fuzzBytes(data, size))) {
        checkRelativePath(*text);
        // The Internet guest's rule for the paths a host sends: what it accepts is confined too.
        if (!peerRelativePathProblem(*text))
            checkConfined(text->split(u'/'));
        if (const auto name = peerFileName(*text))
            checkConfined({*name});
    }
    return 0;
}
