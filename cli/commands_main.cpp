#include "host_command.h"
#include "receive_command.h"
#include "send_command.h"

#include <QCoreApplication>
#include <iostream>
#include <sys/prctl.h>

namespace {

QString allUsage()
{
    return usageText() + QLatin1Char('\n') + sendUsageText() + QLatin1Char('\n')
        + receiveUsageText();
}

// Runs a command whose options parse; otherwise prints why with the usage and fails with 2.
template<typename Options, typename Parse, typename Run>
int runCommand(const QStringList &arguments, Parse parse, Run run)
{
    const auto options = parse(arguments);
    if (const auto *reason = std::get_if<QString>(&options)) {
        std::cerr << "tavilo-share: " << reason->toStdString() << "\n\n"
                  << allUsage().toStdString();
        return 2;
    }
    return run(std::get<Options>(options));
}

} // namespace

// Every command of tavilo-share, which runs `host` itself and this program in its place for the
// rest: a LAN share, or either end of an Internet share, from a terminal.
int main(int argc, char **argv)
{
    // Listed under the name the user ran, as before the hand-over.
    ::prctl(PR_SET_NAME, "tavilo-share");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavilo-share"));
    const QStringList arguments = QCoreApplication::arguments().mid(1);

    if (arguments.isEmpty() || arguments.contains(QStringLiteral("--help"))
        || arguments.contains(QStringLiteral("-h"))) {
        (arguments.isEmpty() ? std::cerr : std::cout) << allUsage().toStdString();
        return arguments.isEmpty() ? 2 : 0;
    }
    const QString command = arguments.first();
    const QStringList rest = arguments.mid(1);
    if (command == QLatin1String("host"))
        return runCommand<HostOptions>(rest, parseHostArguments, runHost);
    if (command == QLatin1String("send"))
        return runCommand<SendOptions>(rest, parseSendArguments, runSend);
    if (command == QLatin1String("receive"))
        return runCommand<ReceiveOptions>(rest, parseReceiveArguments, runReceive);
    std::cerr << "tavilo-share: unknown command " << command.toStdString() << "\n\n"
              << allUsage().toStdString();
    return 2;
}
