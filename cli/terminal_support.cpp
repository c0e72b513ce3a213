/*
 * Holds what the commands need from the command line and the terminal: option parsing, the choice
 * of what to share, a password prompt without echo, and stop signals. Signals travel through a
 * pipe: the handler writes a byte, and a notifier in the Qt event loop reads it and emits
 * stopRequested, so the real work happens outside the handler.
 */
#include "terminal_support.h"

#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::pair<const char *, std::chrono::minutes> lifetimes[] = {
    {"15m", 15min},
    {"30m", 30min},
    {"1h", 1h},
    {"6h", 6h},
    {"24h", 24h},
};

// Global because a signal handler is given no context, so there can be only one StopSignals at a
// time.
int signalPipe[2] = {-1, -1};

// Keeps to write(), which may be called in a signal handler. If the pipe is full the byte is
// dropped without harm, as those already waiting wake the loop.
void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// One line of standard input without its line end; typed at a terminal, it is not echoed.
std::string readPasswordLine()
{
    termios saved {};
    // Piped input gets no prompt, and no terminal settings are touched.
    const bool typed = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (typed) {
        std::cerr << "Session password: " << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (typed) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed either, so the line is ended here.
        std::cerr << std::endl;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

std::optional<std::chrono::minutes> parseLifetime(const QString &text)
{
    const auto match = std::find_if(std::begin(lifetimes), std::end(lifetimes),
        [&](const auto &lifetime) { return text == QLatin1String(lifetime.first); });
    if (match == std::end(lifetimes))
        return std::nullopt;
    return match->second;
}

bool isOption(const QString &argument, const char *name)
{
    return argument == QLatin1String(name)
        || argument.startsWith(QLatin1String(name) + QLatin1Char('='));
}

QString optionValue(const QStringList &arguments, qsizetype &index)
{
    // Only the first "=" splits, so "--turn=a=b" gives "a=b".
    const QString &argument = arguments.at(index);
    if (argument.contains(QLatin1Char('=')))
        return argument.section(QLatin1Char('='), 1);
    return index + 1 < arguments.size() ? arguments.at(++index) : QString();
}

std::variant<ShareSelection, QString> selectionFor(const QStringList &paths)
{
    QStringList absolute;
    for (const QString &path : paths)
        absolute.append(QFileInfo(path).absoluteFilePath());
    // A single path that does not exist also goes this way, as it is not a file.
    if (absolute.size() == 1 && !QFileInfo(absolute.first()).isFile())
        return ShareSelection::fromOriginalFolder(absolute.first());
    for (const QString &path : absolute) {
        if (QFileInfo(path).isDir())
            return QStringLiteral("Share one folder on its own, or one or more files.");
    }
    return ShareSelection::fromOriginalFiles(absolute);
}

std::optional<QString> readPasswordOption()
{
    const std::string line = readPasswordLine();
    if (line.empty()) {
        printError(QStringLiteral("No password was given on standard input."));
        return std::nullopt;
    }
    return QString::fromStdString(line);
}

QString passwordOnCommandLine()
{
    return QStringLiteral("A password on the command line is visible to every user of this "
                          "machine; pass it with --password-stdin.");
}

void printError(const QString &text)
{
    std::cerr << "tavilo-share: " << text.toStdString() << std::endl;
}

StopSignals::StopSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted resume after the signal instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char drained[16];
        // Emptying the pipe turns several signals in quick succession into one stopRequested. The
        // loop ends because the pipe is non-blocking.
        while (::read(signalPipe[0], drained, sizeof drained) > 0) { }
        Q_EMIT stopRequested();
    });
}

StopSignals::~StopSignals()
{
    // Default handling comes back first, so that no later signal writes to a closed pipe, and the
    // notifier goes before the descriptor it watches.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    m_notifier.reset();
    for (int &end : signalPipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}
