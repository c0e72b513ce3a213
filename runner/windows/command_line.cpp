/*
 * Splits a UTF-16 command line by the shell's rules and returns the arguments after the program
 * name as UTF-8, with an empty string for one that cannot be converted.
 */
#include "command_line.h"

#include <cwchar>
#include <memory>
#include <windows.h>
// Needs the types of windows.h.
#include <shellapi.h>

namespace {

// The longest command line Windows hands to a process, so no argument can be longer.
constexpr std::size_t maxArgumentUnits = 32767;

struct LocalFreeDeleter
{
    void operator()(LPWSTR *memory) const { LocalFree(memory); }
};

std::string utf8FromUtf16(const wchar_t *text)
{
    const int units = static_cast<int>(wcsnlen(text, maxArgumentUnits));
    if (units == 0)
        return {};
    // This call only measures: "é" is one unit but two bytes. An unpaired surrogate makes it
    // return 0.
    const int bytes = WideCharToMultiByte(
        CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(
            CP_UTF8, WC_ERR_INVALID_CHARS, text, units, utf8.data(), bytes, nullptr, nullptr)
        != bytes)
        return {};
    return utf8;
}

} // namespace

std::vector<std::string> commandLineArguments(const wchar_t *commandLine)
{
    int count = 0;
    // The pointers and their strings share one block, so a single LocalFree releases everything
    // once the loop has copied it.
    const std::unique_ptr<LPWSTR, LocalFreeDeleter> split(CommandLineToArgvW(commandLine, &count));
    if (!split)
        return {};
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8FromUtf16(split.get()[i]));
    return arguments;
}
