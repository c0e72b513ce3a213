/*
 * Parses the words after "receive" and downloads files from an Internet share. runReceive first
 * checks the link, the password input, the --turn value and the output folder, then sets up the
 * Internet runtime and starts ShareJoiner::run from inside the event loop. That coroutine joins,
 * hands the session to a ShareReceiver and waits for it; its quit() ends the loop, and the
 * joiner's status becomes the exit status. A stop signal can come before the join is done, so the
 * joiner remembers it until there is a receiver to tell.
 */
#include "receive_command.h"

#include "domain/internet_join_token.h"
#include "internet_terminal.h"
#include "services/internet/internet_matchmaker.h"
#include "share_receiver.h"
#include "terminal_support.h"
#include "turn_option.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <iostream>
#include <unistd.h>

namespace {

// Joins one share and hands it to a ShareReceiver.
class ShareJoiner : public QObject
{
public:
    ShareJoiner(InternetJoinToken token, QString password, const ReceiveOptions &options)
        : m_token(std::move(token))
        , m_password(std::move(password))
        , m_options(options)
    {
    }

    int status() const { return m_status; }

    QCoro::Task<> run()
    {
        try {
            m_session = co_await InternetMatchmaker::join(m_token, m_password);
            m_session->setLaneLimit(m_options.lanes.value_or(InternetPeerSession::automaticLanes));
        } catch (...) {
            // No receiver exists yet, so m_status keeps its starting value, someMissing, and that
            // becomes the exit status.
            printError(commandErrorText(std::current_exception()));
            QCoreApplication::quit();
            co_return;
        }
        const QString cacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        ReceivedJournal::sweepEnded(cacheFolder, QDateTime::currentDateTimeUtc());
        m_receiver = std::make_unique<ShareReceiver>(*m_session, m_options.outputFolder,
            m_options.relativePaths, cacheFolder, std::cout, std::cerr,
            ::isatty(STDOUT_FILENO) == 1);
        // A stop that came while the join was awaited found no receiver and only set the flag, so
        // it is passed on here before the receiver runs.
        if (m_stopRequested)
            m_receiver->stop();
        m_status = co_await m_receiver->run();
        // The status is stored before quit(), since runReceive reads it as soon as exec() returns.
        QCoreApplication::quit();
    }

    void stop()
    {
        m_stopRequested = true;
        if (m_receiver)
            m_receiver->stop();
    }

private:
    InternetJoinToken m_token;
    QString m_password;
    // A reference: the options belong to the caller of runReceive and outlive the joiner, which is
    // a local there.
    const ReceiveOptions &m_options;
    // Declared before the receiver, which is built on *m_session, so that the receiver is
    // destroyed first.
    std::unique_ptr<InternetPeerSession> m_session;
    std::unique_ptr<ShareReceiver> m_receiver;
    bool m_stopRequested = false;
    int m_status = ShareReceiver::someMissing;
};

} // namespace

std::variant<ReceiveOptions, QString> parseReceiveArguments(const QStringList &arguments)
{
    ReceiveOptions options;
    QStringList words;
    bool onlyWords = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // Unlike in the host command, a lone "-" is not taken as a word here; after "--"
        // everything is.
        if (onlyWords || !argument.startsWith(QLatin1Char('-'))) {
            words.append(argument);
        } else if (argument == QLatin1String("--")) {
            onlyWords = true;
        } else if (argument == QLatin1String("--password-stdin")) {
            options.passwordFromStdin = true;
        } else if (isOption(argument, "--output")) {
            options.outputFolder = optionValue(arguments, i);
            if (options.outputFolder.isEmpty())
                return QStringLiteral("--output takes a folder.");
        } else if (isOption(argument, "--turn")) {
            options.turn = optionValue(arguments, i);
        } else if (isOption(argument, "--lanes")) {
            const auto lanes = parseLaneCount(optionValue(arguments, i));
            if (!lanes)
                return QStringLiteral("--lanes takes a number from 1 to 6.");
            options.lanes = *lanes;
        } else if (isOption(argument, "--password")) {
            return passwordOnCommandLine();
        } else {
            return QStringLiteral("Unknown option %1.").arg(argument);
        }
    }
    if (words.isEmpty())
        return QStringLiteral("Give the join link the sender printed.");
    // The first word is the link, even with options between the words: LINK --password-stdin
    // photos gives the link LINK and the one path photos. With no word left over, relativePaths is
    // empty, which means every file.
    options.link = words.takeFirst();
    options.relativePaths = words;
    return options;
}

QString receiveUsageText()
{
    return QStringLiteral(
               "Usage: tavilo-share receive [--password-stdin] [--output DIR] [--turn JSON] "
               "[--lanes N]\n"
               "                            LINK [RELATIVE-PATH...]\n"
               "\n"
               "Joins the Internet share of a join link and downloads its files one at a time "
               "into\n"
               "DIR (default: the current folder) under their paths in the share; only the named\n"
               "files and folders when RELATIVE-PATHs follow the link. A progress bar shows each\n"
               "file on a terminal; otherwise each file is one line when it arrived.\n"
               "\n"
               "Nothing is overwritten: a name in use gets \" (2)\", \" (3)\", ... before its\n"
               "extension. A path from the share that could lead outside DIR, that passes through "
               "a\n"
               "link or a file in DIR, or that differs from another only in letter case, is "
               "refused\n"
               "with the reason, before it is asked for; so is a file that would not fit the "
               "disk.\n"
               "A file the sender cannot read, or from which nothing arrives for 60 seconds, "
               "fails\n"
               "with the reason while the others go on. Ctrl-C stops at once and leaves no "
               "partial\n"
               "file. Run again with the same link and DIR, it skips the files an earlier run "
               "placed,\n"
               "and a file that a killed or crashed run left partway goes on from there.\n"
               "The exit status is 0 when every file arrived, 1 when the share refused the\n"
               "join or some file did not arrive, 130 when stopped.\n"
               "\n"
               "Options:\n"
               "  --output DIR       where the files go; made when missing\n"
               "  --password-stdin   the share's password, from the first line of standard input\n")
        + QLatin1String(turnOptionHelp) + QLatin1String(lanesOptionHelp)
        + QStringLiteral("\n"
                         "Examples:\n"
                         "  tavilo-share receive 'https://join.taviloshare.com/join#...'\n"
                         "  tavilo-share receive --output ~/Downloads 'https://...' photos/2024\n");
}

int runReceive(const ReceiveOptions &options)
{
    // Checked before standard input is read, so a mistyped link fails without waiting for a
    // password.
    const auto token = InternetJoinToken::tryParse(options.link);
    if (!token) {
        printError(QStringLiteral("This is not an Internet join link: ") + options.link);
        return 2;
    }
    // Stays empty without --password-stdin, and the join is then tried with that.
    QString password;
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
    // mkpath makes missing parents too, and it also succeeds for a folder that is there already,
    // so a second run into the same DIR passes.
    if (!QDir().mkpath(options.outputFolder) || !QFileInfo(options.outputFolder).isDir()) {
        printError(
            QStringLiteral("The output folder %1 cannot be used.").arg(options.outputFolder));
        return 2;
    }
    // Has to be declared before the joiner: locals are destroyed in reverse order, so the session
    // is gone before the runtime's destructor takes the network manager away from Firebase.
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
    ShareJoiner joiner(*token, password, options);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &joiner, [&] { joiner.stop(); });
    // Puts off run() until exec() is running. Called directly, a join that failed at once would
    // call quit() with no loop to end, and exec() would then go on waiting.
    QTimer::singleShot(0, &joiner, [&] { joiner.run(); });
    QCoreApplication::exec();
    return joiner.status();
}
