/*
 * Checks the conversion between seconds since 1970 and HTTP date text. Formatting gives one fixed
 * form, while parsing accepts three and returns no value for anything else.
 */
#include "platform/http/http_message.h"

#include <clocale>
#include <gtest/gtest.h>

namespace {

// 1994-11-06 08:49:37 UTC, the example of RFC 9110.
constexpr std::int64_t exampleSecs = 784111777;

TEST(HttpDate, FormatsImfFixdateWhateverTheLocale)
{
    EXPECT_EQ(formatHttpDate(exampleSecs), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // Day and month names stay English under a locale whose strftime would translate them.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "C.UTF-8")) {
        // setlocale returns null for a locale that is not installed, hence the second choice; with
        // neither present this check is skipped.
        EXPECT_EQ(formatHttpDate(exampleSecs), "Sun, 06 Nov 1994 08:49:37 GMT");
        // The locale belongs to the whole process and would otherwise carry over into later tests.
        std::setlocale(LC_ALL, "C");
    }
}

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse)
{
    // Zero is a valid result and differs from no value. The two-digit year 94 is read as 1994, and
    // the third form pads its day with a space.
    const std::pair<const char *, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", exampleSecs},
        {"Sunday, 06-Nov-94 08:49:37 GMT", exampleSecs},
        {"Sun Nov  6 08:49:37 1994", exampleSecs},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nob 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"\"nomatch\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(parseHttpDate(text), expected) << text;
}

} // namespace
