#pragma once

#include <optional>

// Runs the helper role named by the first argument, if any, and gives its exit code.
std::optional<int> runConsoleRole(int argc, char **argv);
