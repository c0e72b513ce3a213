/*
 * Parses the words after "host" and runs one share on the local network from start to end. The
 * parser yields either complete options or one sentence saying what is wrong. runHost turns the
 * paths into a selection, the selection into a session and the session into a running server,
 * prints the URL, and then stays in Qt's event loop. There a timer renews the time left, a stop
 * signal asks the server to stop, and the server's stopped signal ends the loop. Exit status 2
 * means unusable input, 1 a share that could not start.
 */
#include "host_command.h"

#include "domain/errors.h"
#include "domain/share_session.h"
#include "services/lan/host_server.h"
#include "terminal_qr.h"
#include "terminal_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QTimer>
#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto defaultLifetime = 1h;
// Without a terminal the time left is printed this often instead of redrawn every second.
constexpr auto plainCountdownPeriod = 60s;
constexpr auto countdownTick = 1s;

QString formatTimeLeft(qint64 msecs)
{
    // Rounds up, so that 00:00 shows only once no time is left: 1 ms gives (1 + 999) / 1000 = 1
    // second, 00:01. Past the end the count would turn negative and is held at 0.
    const qint64 seconds = std::max<qint64>(0, (msecs + 999) / 1000);
    const qint64 hours = seconds / 3600;
    // Minutes wrap at 60 and both fields keep two digits: 3661 seconds become 1:01:01, while 59
    // seconds have no hour part and become 00:59.
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                                          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QString::number(hours) + QLatin1Char(':') + minutesAndSeconds
                     : minutesAndSeconds;
}

} // namespace

// After a failure here main starts tavilo-share-commands, which parses the same words again to
// print the reason. Parsing therefore only records what was asked and leaves reading the password
// to runHost.
std::variant<HostOptions, QString> parseHostArguments(const QStringList &arguments)
{
    HostOptions options;
    options.lifetime = defaultLifetime;
    bool onlyPaths = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // A lone "-" counts as a path. After "--" so does every word, which lets a file named
        // -a.txt be shared with "-- -a.txt".
        if (onlyPaths || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            options.paths.append(argument);
        } else if (argument == QLatin1String("--")) {
            onlyPaths = true;
        } else if (argument == QLatin1String("--password-stdin")) {
            options.passwordFromStdin = true;
        } else if (isOption(argument, "--lifetime")) {
            const auto lifetime = parseLifetime(optionValue(arguments, i));
            if (!lifetime)
                return QStringLiteral("--lifetime takes one of 15m, 30m, 1h, 6h, 24h.");
            options.lifetime = *lifetime;
        } else if (isOption(argument, "--bind")) {
            const QHostAddress address(optionValue(arguments, i));
            // Text that QHostAddress cannot read has no known protocol, so a host name and an IPv6
            // address such as ::1 are both turned away here.
            if (address.protocol() != QAbstractSocket::IPv4Protocol)
                return QStringLiteral("--bind takes an IPv4 address, such as 192.168.1.20.");
            options.bindAddress = address.toString();
        } else if (isOption(argument, "--port")) {
            bool ok = false;
            const uint port = optionValue(arguments, i).toUInt(&ok);
            // The range is checked before the cast to 16 bits, which would turn 70000 into 4464.
            // An explicit 0 is refused because 0 in options.port stands for a port picked by the
            // system.
            if (!ok || port < 1 || port > 65535)
                return QStringLiteral("--port takes a port number from 1 to 65535.");
            options.port = std::uint16_t(port);
        } else if (isOption(argument, "--password")) {
            return passwordOnCommandLine();
        } else {
            return QStringLiteral("Unknown option %1.").arg(argument);
        }
    }
    if (options.paths.isEmpty())
        return QStringLiteral("Name a folder, or one or more files, to share.");
    return options;
}

QString usageText()
{
    return QStringLiteral(
        "Usage: tavilo-share host [--lifetime 15m|30m|1h|6h|24h] [--password-stdin]\n"
        "                         [--bind ADDRESS] [--port PORT] PATH...\n"
        "\n"
        "Shares one folder, or one or more files, read-only on the local network, from where\n"
        "they lie. Any browser on the network opens the share URL, browses and downloads;\n"
        "nothing can be uploaded or changed, and no path of this machine is revealed.\n"
        "\n"
        "Prints the share URL alone on the first line, then a QR code of it, then the time\n"
        "left. Sharing stops when the lifetime ends, on Ctrl-C or on SIGTERM; the exit status\n"
        "is then 0. A share that cannot start prints the reason and exits with status 1.\n"
        "\n"
        "Options:\n"
        "  --lifetime VALUE   how long the share lasts: 15m, 30m, 1h (default), 6h or 24h\n"
        "  --password-stdin   lock the share with a password read from the first line of\n"
        "                     standard input; browsers must enter it once to unlock\n"
        "  --bind ADDRESS     listen on this IPv4 address only, and put it in the URL;\n"
        "                     by default every interface listens and the URL names the\n"
        "                     address the local network most likely reaches\n"
        "  --port PORT        listen on this port, for a firewall that opens only one;\n"
        "                     by default the system picks a free port\n"
        "  -h, --help         show this help\n"
        "\n"
        "Examples:\n"
        "  tavilo-share host ~/Photos\n"
        "  tavilo-share host --lifetime 15m report.pdf slides.pdf\n"
        "  printf '%s\\n' \"$SECRET\" | tavilo-share host --password-stdin ~/Shared\n");
}

int runHost(const HostOptions &options)
{
    // None means a share without a password. It is read before the server starts, so nothing is
    // served while the input is still awaited.
    std::optional<QString> password;
    if (options.passwordFromStdin) {
        password = readPasswordOption();
        if (!password)
            return 2;
    }

    const auto selection = selectionFor(options.paths);
    if (const auto *reason = std::get_if<QString>(&selection)) {
        printError(*reason);
        return 2;
    }
    // The session learns only whether there is a password; the text itself goes to the server.
    const ShareSession session = ShareSession::create(
        options.lifetime, password.has_value(), std::get<ShareSelection>(selection));

    std::unique_ptr<HostServerHandle> handle;
    try {
        handle = startHostServerNow(session, password, options.bindAddress, options.port);
    } catch (const std::system_error &e) {
        // std::system_error derives from std::exception, so its handler has to stand first for a
        // taken port to get its own advice.
        if (e.code() == std::errc::address_in_use) {
            printError(QStringLiteral("Port %1 is already in use; choose another with --port, or "
                                      "leave it out to let the system pick a free one.")
                           .arg(options.port));
            return 1;
        }
        printError(errorText(e));
        return 1;
    } catch (const std::exception &e) {
        printError(errorText(e));
        return 1;
    }

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Taken from the running server, since with port 0 the number is known only once it listens.
    const QString url = handle->url().toString();
    std::cout << url.toStdString() << '\n'
              << terminalQrCode(url, terminal).toStdString() << "Sharing "
              << session.selection().displayName().toStdString()
              << (password ? " (password protected)" : "") << " until "
              << session.expiresAt().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString()
              << ". Press Ctrl-C to stop." << std::endl;

    QString endMessage = QStringLiteral("This share has expired.");
    StopSignals stopSignals;
    if (!stopSignals.isWatching()) {
        printError(QStringLiteral("Cannot watch for stop signals."));
        return 1;
    }
    // The message is replaced before stop() is called, so the stopped handler below finds the
    // right one even if it runs within that call. When the lifetime ends instead, the first text
    // stands.
    QObject::connect(&stopSignals, &StopSignals::stopRequested, handle.get(), [&] {
        endMessage = QStringLiteral("Sharing stopped.");
        handle->stop();
    });

    qint64 lastPlainPrint = 0;
    int refusedShown = 0;
    const auto showTimeLeft = [&] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // At most one line a second, however fast the attempts come.
        if (const int refused = handle->refusedLoginAttempts(); refused != refusedShown) {
            refusedShown = refused;
            std::cout << (terminal ? "\r\033[K" : "") << "Wrong passwords refused: " << refused
                      << std::endl;
            // Without a terminal this makes the time left follow the refusal line at once, even if
            // it was last printed a second ago.
            lastPlainPrint = 0;
        }
        const QString text = QStringLiteral("Time left: ")
            + formatTimeLeft(session.expiresAt().toMSecsSinceEpoch() - now);
        if (terminal) {
            std::cout << "\r\033[K" << text.toStdString() << std::flush;
        } else if (lastPlainPrint == 0
            || now - lastPlainPrint >= std::chrono::milliseconds(plainCountdownPeriod).count()) {
            lastPlainPrint = now;
            std::cout << text.toStdString() << std::endl;
        }
    };
    QTimer countdown;
    QObject::connect(&countdown, &QTimer::timeout, showTimeLeft);
    countdown.start(countdownTick);
    // The timer first fires after a second, so the first line is printed here.
    showTimeLeft();

    // The timer is stopped first so that no time left follows the closing message. quit() makes
    // exec() return 0, which becomes the exit status whether the share expired or was stopped.
    QObject::connect(handle.get(), &HostServerHandle::stopped, [&] {
        countdown.stop();
        std::cout << (terminal ? "\n" : "") << endMessage.toStdString() << std::endl;
        QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}
