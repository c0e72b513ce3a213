/*
 * Checks how commandLineArguments splits a Windows command line into UTF-8 arguments and drops the
 * program's name. Each table row becomes a test of its own, covering quoting, backslashes,
 * encoding and the length limit.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase
{
    const char *name;
    std::wstring commandLine;
    std::vector<std::string> arguments;
};

// Built from numbers, since a string literal cannot name half of a surrogate pair.
const std::wstring lowSurrogate(1, wchar_t(0xDC00));
const std::wstring highSurrogate(1, wchar_t(0xD83D));
// Counts UTF-16 units, not characters or bytes.
constexpr std::size_t maxUnits = 32767;

// Before a quote, each pair of backslashes gives one, and an odd one left over makes the quote
// literal: three and a quote give one backslash and a quote. An argument that is not valid UTF-16
// becomes empty but keeps its place. In the last row 32766 letters leave room for only the first
// half of the emoji, so the cut itself makes the argument invalid.
const SplitCase splitCases[] = {
    {"OnlyTheProgram", L"nimbrel.exe", {}},
    {"EmptyLineGivesNothing", L"", {}},
    {"Plain", L"nimbrel.exe one two", {"one", "two"}},
    {"QuotedProgramPath", L"\"C:\\Program Files\\Tavilo\\nimbrel.exe\" one", {"one"}},
    {"QuotedSpaces", L"nimbrel.exe \"one two\" three", {"one two", "three"}},
    {"EmptyQuotedArgumentKeepsItsPlace", L"nimbrel.exe \"\" last", {"", "last"}},
    {"EmbeddedQuotes", L"nimbrel.exe \"say \\\"hi\\\"\" a\\\"b", {"say \"hi\"", "a\"b"}},
    {"BackslashesBeforeNoQuoteStayLiteral", L"nimbrel.exe C:\\dir\\ a\\\\b",
        {"C:\\dir\\", "a\\\\b"}},
    {"EvenBackslashesBeforeQuoteHalve", L"nimbrel.exe \"a\\\\\" b", {"a\\", "b"}},
    {"OddBackslashesBeforeQuoteEscapeIt", L"nimbrel.exe a\\\\\\\"b", {"a\\\"b"}},
    {"NonAscii", L"nimbrel.exe Gr\u00fc\u00dfe \u65e5\u672c \U0001F600",
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
            "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}},
    {"LoneHighSurrogateEmptiesItsArgument", L"nimbrel.exe a" + highSurrogate + L"b next",
        {"", "next"}},
    {"LoneLowSurrogateEmptiesItsArgument", L"nimbrel.exe first " + lowSurrogate, {"first", ""}},
    {"ArgumentAtTheLimitIsWhole", L"nimbrel.exe " + std::wstring(maxUnits, L'x') + L" y",
        {std::string(maxUnits, 'x'), "y"}},
    {"ArgumentOverTheLimitIsCut", L"nimbrel.exe " + std::wstring(maxUnits + 100, L'x') + L" y",
        {std::string(maxUnits, 'x'), "y"}},
    {"PairCutAtTheLimitEmptiesItsArgument",
        L"nimbrel.exe " + std::wstring(maxUnits - 1, L'x') + L"\U0001F600 y", {"", "y"}},
};

class CommandLineSplit : public testing::TestWithParam<SplitCase>
{
};

TEST_P(CommandLineSplit, GivesTheArgumentsAfterTheProgramAsUtf8)
{
    EXPECT_EQ(commandLineArguments(GetParam().commandLine.c_str()), GetParam().arguments);
}

// GoogleTest builds the test names from these, so row names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, CommandLineSplit, testing::ValuesIn(splitCases),
    [](const testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

} // namespace
