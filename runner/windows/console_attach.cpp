#include "console_attach.h"

#include <cstdio>
#include <io.h>
#include <iostream>
#include <windows.h>

namespace {

// A windowed program's standard streams have no file unless whoever started it redirected them.
bool hasFile(FILE *stream)
{
    return _fileno(stream) >= 0;
}

bool reopenOnConsole(FILE *stream)
{
    FILE *reopened = nullptr;
    return freopen_s(&reopened, "CONOUT$", "w", stream) == 0;
}

// A redirection the starter chose is kept when only the streams without a file move.
void connectStandardStreams(bool keepRedirected)
{
    if (!keepRedirected || !hasFile(stdout))
        reopenOnConsole(stdout);
    if ((!keepRedirected || !hasFile(stderr)) && !reopenOnConsole(stderr) && hasFile(stdout))
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

} // namespace

ConsoleSource attachConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        connectStandardStreams(true);
        return ConsoleSource::parent;
    }
    if (IsDebuggerPresent() && AllocConsole()) {
        connectStandardStreams(false);
        return ConsoleSource::allocated;
    }
    return ConsoleSource::none;
}
