#include "host_command.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace {

// Replaces this process by tavilo-share-commands with the same arguments, which then does
// exactly what the command line asks; returns only when that program cannot be run.
int runEveryOtherCommand(char **argv)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path commands = self.parent_path() / TAVILO_COMMANDS_FROM_BIN;
    if (!error)
        ::execv(commands.c_str(), argv);
    const std::string reason = error ? error.message() : std::strerror(errno);
    std::cerr << "tavilo-share: cannot run " << commands.string() << ": " << reason << "\n";
    return 127;
}

bool asksForHelp(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"));
}

} // namespace

// tavilo-share: a LAN share, or either end of an Internet share, from a terminal. A LAN share
// runs here, on the LAN core's libraries alone; the Internet commands, the usage and its
// errors belong to tavilo-share-commands.
int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "host") != 0)
        return runEveryOtherCommand(argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavilo-share"));
    const QStringList arguments = QCoreApplication::arguments().mid(2);
    if (asksForHelp(arguments))
        return runEveryOtherCommand(argv);
    const auto options = parseHostArguments(arguments);
    if (const auto *parsed = std::get_if<HostOptions>(&options))
        return runHost(*parsed);
    return runEveryOtherCommand(argv);
}
