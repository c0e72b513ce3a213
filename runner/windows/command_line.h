#pragma once

#include <string>
#include <vector>

// The arguments after the program path, as UTF-8, split from a command line by the rules of
// Windows. An argument that is not valid UTF-16 becomes empty but keeps its place; a command line
// that cannot be split gives no arguments.
std::vector<std::string> commandLineArguments(const wchar_t *commandLine);
