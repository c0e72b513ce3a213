/*
 * Reads the words after "send" into options, then hosts the share and reports it on standard
 * output. runSend checks what the user supplied before it starts the runtime, then hands over to a
 * ShareSender inside the Qt event loop. The sender awaits the hosted session, subscribes to its
 * signals and prints the link; from then on those signals drive its output. A stop request closes
 * the session, and the Closed state ends the event loop, so that runSend can return the sender's
 * status.
 */
#include "send_command.h"

#include "domain/visible_text.h"
#include "internet_terminal.h"
#include "screens/internet_session_format.h"
#include "services/internet/internet_connection_path.h"
#include "services/internet/internet_matchmaker.h"
#include "terminal_qr.h"
#include "terminal_support.h"
#include "turn_option.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>
#include <iostream>
#include <unistd.h>

namespace {

// Hosts one share and reports it on standard output until the session closes.
class ShareSender : public QObject
{
public:
    ShareSender(
        const SendOptions &options, ShareSelection selection, std::optional<QString> password)
        : m_options(options)
        , m_selection(std::move(selection))
        , m_password(std::move(password))
    {
    }

    int status() const { return m_status; }

    // Completes once the share is shown, not when it ends; the signal handlers carry on from
    // there. They are connected before the stop check and the printout, so that a close made here
    // already finds the handler that ends the event loop.
    QCoro::Task<> run()
    {
        try {
            m_session
                = co_await InternetMatchmaker::host(m_options.lifetime, m_selection, m_password);
        } catch (...) {
            // Hosting failed, so there is no session whose Closed state could end the event loop;
            // it has to be ended here.
            printError(commandErrorText(std::current_exception()));
            m_status = 1;
            QCoreApplication::quit();
            co_return;
        }
        // From here on the exit status is 0, even if the connection later fails: a share that got
        // started counts as a success.
        m_status = 0;
        InternetPeerSession *session = m_session.get();
        session->setLaneLimit(m_options.lanes.value_or(InternetPeerSession::maxLanes));
        m_shownState = session->state();
        connect(session, &InternetPeerSession::stateChanged, this,
            [this, session](InternetConnectionState state) {
                // The state the share started in is shown with the link already.
                if (state == m_shownState)
                    return;
                m_shownState = state;
                std::cout << connectionStateTitle(state).toStdString() << std::endl;
                if (state == InternetConnectionState::Connected)
                    printRoute(session->route());
                // A failure is reported but does not end the command; that waits for Closed.
                if (state == InternetConnectionState::Failed)
                    std::cout << session->failureText().toStdString() << std::endl;
                if (state == InternetConnectionState::Closed)
                    QCoreApplication::quit();
            });
        // A path chosen again while connected is news; before, it shows with the connection.
        connect(session, &InternetPeerSession::routeChanged, this, [this](ConnectionRoute route) {
            if (m_shownState == InternetConnectionState::Connected)
                printRoute(route);
        });
        connect(
            session, &InternetPeerSession::fileRequested, this, [](const InternetSharedFile &file) {
                std::cout << "Sending " << visibleText(file.relativePath()).toStdString() << " ("
                          << formatSize(file.size()).toStdString() << ")" << std::endl;
            });
        connect(session, &InternetPeerSession::guestCouldNotConnect, this, [](const QString &why) {
            std::cout << "A guest could not connect: " << why.toStdString() << std::endl;
        });
        connect(session, &InternetPeerSession::guestsChanged, this,
            [this](const QList<InternetGuest> &guests) { printGuestChanges(guests); });
        connect(session, &InternetPeerSession::fileFailed, this,
            [](const InternetSharedFile &file, const QString &text) {
                std::cout << "Could not send " << visibleText(file.relativePath()).toStdString()
                          << ": " << text.toStdString() << std::endl;
            });
        // A stop that came while host() was still pending found no session to close, so it is
        // carried out here, before a link to an ended share is printed.
        if (m_stopRequested) {
            session->close();
            co_return;
        }
        printShare();
    }

    // Ends the share as the application's stop does: the guest is told and the record goes.
    void stop()
    {
        // The flag covers the time before the session exists; afterwards closing the session is
        // enough, since the Closed handler ends the event loop.
        m_stopRequested = true;
        if (m_session)
            m_session->close();
    }

private:
    // A line for each guest that came, went or is being waited for, as it happens.
    void printGuestChanges(const QList<InternetGuest> &guests)
    {
        // The list holds the guests' present states, not what changed, so each is compared with
        // what was last printed for its number. If guest 2 changes state while guest 1 does not,
        // only guest 2 gets a line.
        for (const InternetGuest &guest : guests) {
            const auto shown = m_shownGuests.constFind(guest.number);
            if (shown == m_shownGuests.constEnd() || *shown != guest.state) {
                m_shownGuests.insert(guest.number, guest.state);
                std::cout << guestStateLine(guest).toStdString() << std::endl;
            }
            // A connected guest's lanes, once they change from the first connection alone.
            const int lanes = guest.state == InternetGuestState::Connected ? guest.lanes : 1;
            // A guest without an entry counts as having 1, so connecting with one lane prints
            // nothing here. A change to 4 prints once and is stored, and the next list that still
            // says 4 is silent.
            if (m_shownLanes.value(guest.number, 1) != lanes) {
                m_shownLanes.insert(guest.number, lanes);
                std::cout << (guestName(guest) + QStringLiteral(" now ") + laneCountText(lanes))
                                 .toStdString()
                          << std::endl;
            }
        }
    }

    static void printRoute(ConnectionRoute route)
    {
        if (const QString text = connectionRouteText(route); !text.isEmpty())
            std::cout << text.toStdString() << std::endl;
    }

    void printShare() const
    {
        // Colour codes go out only to a terminal, so redirected output stays free of them.
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        const QString link = m_session->joinUrl().toString(QUrl::FullyEncoded);
        const QString until
            = m_session->expiresAt().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The usage text promises the link alone on the first line. Each QR row ends in its own
        // newline, so "Sharing" begins a line whether or not there is a code.
        std::cout << link.toStdString() << '\n'
                  << terminalQrCode(link, terminal).toStdString() << "Sharing "
                  << m_selection.displayName().toStdString()
                  << (m_password ? " (password protected)" : "") << " until " << until.toStdString()
                  << ". Press Ctrl-C to stop.\n"
                  << connectionStateTitle(m_session->state()).toStdString() << std::endl;
    }

    // A reference, so the options must outlive the sender; in runSend they do, as the sender is a
    // local there.
    const SendOptions &m_options;
    ShareSelection m_selection;
    std::optional<QString> m_password;
    std::unique_ptr<InternetPeerSession> m_session;
    InternetConnectionState m_shownState = InternetConnectionState::Preparing;
    QHash<int, InternetGuestState> m_shownGuests;
    QHash<int, int> m_shownLanes;
    bool m_stopRequested = false;
    // Stands for failure until host() succeeds.
    int m_status = 1;
};

} // namespace

std::variant<SendOptions, QString> parseSendArguments(const QStringList &arguments)
{
    SendOptions options;
    // Set by a bare "--", after which words such as "-notes.txt" are taken as paths.
    bool onlyPaths = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (onlyPaths || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            options.paths.append(argument);
        } else if (argument == QLatin1String("--")) {
            onlyPaths = true;
        } else if (argument == QLatin1String("--password-stdin")) {
            options.passwordFromStdin = true;
        } else if (isOption(argument, "--lifetime")) {
            // optionValue moves i past a separate value: for "--lifetime 6h" at 0 it leaves i at 1
            // and the loop goes on at 2, while "--lifetime=6h" leaves i alone. A missing value
            // comes back empty and matches no lifetime.
            const auto lifetime = parseLifetime(optionValue(arguments, i));
            if (!lifetime)
                return QStringLiteral("--lifetime takes one of 15m, 30m, 1h, 6h, 24h.");
            options.lifetime = *lifetime;
        } else if (isOption(argument, "--turn")) {
            options.turn = optionValue(arguments, i);
        } else if (isOption(argument, "--lanes")) {
            const auto lanes = parseLaneCount(optionValue(arguments, i));
            if (!lanes)
                return QStringLiteral("--lanes takes a number from 1 to 6.");
            options.lanes = *lanes;
        } else if (isOption(argument, "--password")) {
            // Refused in both forms, "--password x" and "--password=x". "--password-stdin" does
            // not match here, as isOption needs the exact name or an "=" right after it.
            return passwordOnCommandLine();
        } else {
            return QStringLiteral("Unknown option %1.").arg(argument);
        }
    }
    if (options.paths.isEmpty())
        return QStringLiteral("Name a folder, or one or more files, to send.");
    return options;
}

QString sendUsageText()
{
    // The lifetimes, the default and the exit statuses are repeated here by hand: the table in
    // terminal_support.cpp, the 60 minutes in SendOptions and the returns of runSend have to
    // change together with this text.
    return QStringLiteral(
               "Usage: tavilo-share send [--lifetime 15m|30m|1h|6h|24h] [--password-stdin] [--turn "
               "JSON]\n"
               "                         [--lanes N]\n"
               "                         PATH...\n"
               "\n"
               "Shares one folder, or one or more files, over the Internet with other devices,\n"
               "straight from where they lie, until the lifetime ends: up to 8 at a time, and a\n"
               "device that loses its connection comes back by itself. They meet through an\n"
               "encrypted record in the Firebase Realtime Database (or the rendezvous named by\n"
               "FIREBASE_AUTH_EMULATOR_HOST and FIREBASE_DATABASE_EMULATOR_HOST) and then move\n"
               "the files directly over WebRTC.\n"
               "\n"
               "Prints the join link alone on the first line, then its QR code, then a line for\n"
               "every change of the connection, for every guest that connects, reconnects or\n"
               "leaves, and for every file a guest asks for.\n"
               "Sharing stops when the lifetime ends, on Ctrl-C or on SIGTERM: the guests are\n"
               "told, the record is deleted and the exit status is 0. A share that cannot start\n"
               "prints the reason and exits with status 1.\n"
               "\n"
               "Options:\n"
               "  --lifetime VALUE   how long the share lasts: 15m, 30m, 1h (default), 6h or 24h\n"
               "  --password-stdin   protect the share with a password read from the first line "
               "of\n"
               "                     standard input; the other device must give the same one\n")
        + QLatin1String(turnOptionHelp) + QLatin1String(lanesOptionHelp)
        + QStringLiteral(
            "\n"
            "Examples:\n"
            "  tavilo-share send ~/Photos\n"
            "  printf '%s\\n' \"$SECRET\" | tavilo-share send --password-stdin report.pdf\n");
}

int runSend(const SendOptions &options)
{
    std::optional<QString> password;
    // Status 2 means that what the user gave cannot be used, status 1 that the share could not
    // run. The checks that give 2 all come before the runtime starts.
    if (options.passwordFromStdin) {
        const auto line = readPasswordOption();
        if (!line)
            return 2;
        password = *line;
    }
    if (const auto reason = applyTurnOption(options.turn)) {
        printError(*reason);
        return 2;
    }
    const auto selection = selectionFor(options.paths);
    if (const auto *reason = std::get_if<QString>(&selection)) {
        printError(*reason);
        return 2;
    }
    // Locals are destroyed in reverse order, so the sender and its session go before the signal
    // watch, and both go before the runtime.
    InternetRuntime runtime;
    if (runtime.failure()) {
        printError(*runtime.failure());
        return 1;
    }
    StopSignals stopSignals;
    if (!stopSignals.isWatching()) {
        printError(QStringLiteral("Cannot watch for stop signals."));
        return 1;
    }
    ShareSender sender(options, std::get<ShareSelection>(selection), password);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &sender, [&] { sender.stop(); });
    // Started from within the loop, because a quit() made by run() before exec() would have no
    // effect and the command would hang.
    QTimer::singleShot(0, &sender, [&] { sender.run(); });
    QCoreApplication::exec();
    return sender.status();
}
