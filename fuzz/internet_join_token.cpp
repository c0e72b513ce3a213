#include "domain/internet_join_token.h"

#include "fuzz_support.h"

// A pasted or scanned join link: parsing never throws, and what it accepts is a token whose
// own link reads back as the same token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(fuzzByteArray(data, size));
    if (const auto token = InternetJoinToken::tryParse(text)) {
        FUZZ_CHECK(token->sessionId().size() == InternetJoinToken::sessionIdLength);
        FUZZ_CHECK(token->secret().size() == InternetJoinToken::secretBytes);
        FUZZ_CHECK(InternetJoinToken::tryParse(token->uri().toString()) == token);
    }
    if (const auto bytes = decodeBase64UrlTolerant(text))
        FUZZ_CHECK(bytes->size() <= text.size());
    return 0;
}
