#include "host_command.h"

#include <QCoreApplication>
#include <iostream>

// tavilo-share: a LAN share from a terminal, for machines without a desktop.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavilo-share"));
    const QStringList arguments = QCoreApplication::arguments().mid(1);

    if (arguments.isEmpty() || arguments.contains(QStringLiteral("--help"))
        || arguments.contains(QStringLiteral("-h"))) {
        (arguments.isEmpty() ? std::cerr : std::cout) << usageText().toStdString();
        return arguments.isEmpty() ? 2 : 0;
    }
    if (arguments.first() != QLatin1String("host")) {
        std::cerr << "tavilo-share: unknown command " << arguments.first().toStdString() << "\n\n"
                  << usageText().toStdString();
        return 2;
    }
    const auto options = parseHostArguments(arguments.mid(1));
    if (const auto *reason = std::get_if<QString>(&options)) {
        std::cerr << "tavilo-share: " << reason->toStdString() << "\n\n"
                  << usageText().toStdString();
        return 2;
    }
    return runHost(std::get<HostOptions>(options));
}
