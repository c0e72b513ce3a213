// attachConsole runs in a helper process whose parent has no console (a "relay" started detached
// from ours), once plainly and once under the relay acting as its debugger. The helper reports
// what it found in its exit code.
#include "console_attach.h"
#include "console_roles.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

constexpr DWORD helperTimeoutMs = 30000;
const std::string probeRole = "--console-probe";
const std::string relayRole = "--console-relay";

// What the relay does before it starts the probe.
const std::string plainRelay = "plain";
const std::string debuggingRelay = "debugging"; // runs the probe as its debugger
const std::string consoleRelay = "console"; // opens a console the probe may attach to

// Exit code of the probe: where the console came from, then what it sees.
enum ProbeBits : int {
    consoleOpen = 1,
    outputIsConsole = 2,
    errorIsConsole = 4,
    sourceShift = 4,
};

bool consoleIsOpen()
{
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(console);
    return true;
}

// The helpers' standard handles are on a disk file, so a stream on a character device was moved
// to the console. (Wine without a display gives a new console no screen buffer to ask instead.)
bool movedToConsole(FILE *stream)
{
    const int fd = _fileno(stream);
    return fd >= 0 && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_CHAR;
}

int runProbe()
{
    const ConsoleSource source = attachConsole();
    return static_cast<int>(source) << sourceShift | (consoleIsOpen() ? consoleOpen : 0)
        | (movedToConsole(stdout) ? outputIsConsole : 0)
        | (movedToConsole(stderr) ? errorIsConsole : 0);
}

// A file for the helpers' standard handles. Their streams then start with a file, as Wine's C
// runtime needs to reopen them (Windows' does not), and one moved to the console shows.
HANDLE standardStreamFile()
{
    wchar_t folder[MAX_PATH];
    wchar_t path[MAX_PATH];
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"tsc", 0, path) == 0)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inheritable {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_ALWAYS,
        FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::wstring selfPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// Runs one debug session to its end, letting the debuggee handle everything but the breakpoint
// the system raises at its start.
bool debugUntilExit(DWORD deadline)
{
    for (;;) {
        const DWORD now = GetTickCount();
        if (now >= deadline)
            return false;
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, deadline - now))
            return false;
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT)
            return true;
    }
}

// Starts this program in a role and gives its exit code, or -1 when it did not end in time.
int runRole(const std::string &role, const std::string &relayMode, DWORD creationFlags)
{
    const std::wstring self = selfPath();
    const std::string arguments = role + " " + relayMode;
    std::wstring commandLine
        = L"\"" + self + L"\" " + std::wstring(arguments.begin(), arguments.end());

    const HANDLE streams = standardStreamFile();
    if (streams == INVALID_HANDLE_VALUE)
        return -1;
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = streams;

    PROCESS_INFORMATION process {};
    const bool started = CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
        creationFlags, nullptr, nullptr, &startup, &process);
    CloseHandle(streams);
    if (!started)
        return -1;
    const DWORD deadline = GetTickCount() + helperTimeoutMs;
    bool ended = (creationFlags & DEBUG_ONLY_THIS_PROCESS) ? debugUntilExit(deadline) : true;
    ended = ended && WaitForSingleObject(process.hProcess, helperTimeoutMs) == WAIT_OBJECT_0;
    DWORD exitCode = 0;
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    else
        GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended ? static_cast<int>(exitCode) : -1;
}

// The relay starts without a console, and so does the probe it starts: both are detached, as a
// windowed program is (Windows would give a console program a console of its own).
int runRelay(const std::string &mode)
{
    if (mode == consoleRelay && !AllocConsole())
        return -1;
    const DWORD debugging = mode == debuggingRelay ? DEBUG_ONLY_THIS_PROCESS : 0;
    return runRole(probeRole, {}, DETACHED_PROCESS | debugging);
}

int probeThroughRelay(const std::string &mode)
{
    return runRole(relayRole, mode, DETACHED_PROCESS);
}

constexpr int fromSource(ConsoleSource source)
{
    return static_cast<int>(source) << sourceShift;
}

TEST(ConsoleAttach, WithoutParentConsoleOrDebuggerNothingIsAttached)
{
    EXPECT_EQ(probeThroughRelay(plainRelay), fromSource(ConsoleSource::none));
}

TEST(ConsoleAttach, UnderDebuggerWithoutParentConsoleStreamsMoveToNewConsole)
{
    EXPECT_EQ(probeThroughRelay(debuggingRelay),
        fromSource(ConsoleSource::allocated) | consoleOpen | outputIsConsole | errorIsConsole);
}

TEST(ConsoleAttach, ParentConsoleIsJoinedAndRedirectedStreamsStay)
{
    EXPECT_EQ(probeThroughRelay(consoleRelay), fromSource(ConsoleSource::parent) | consoleOpen);
}

} // namespace

std::optional<int> runConsoleRole(int argc, char **argv)
{
    if (argc < 2)
        return std::nullopt;
    if (argv[1] == probeRole)
        return runProbe();
    if (argv[1] == relayRole)
        return runRelay(argc > 2 ? argv[2] : plainRelay);
    return std::nullopt;
}
