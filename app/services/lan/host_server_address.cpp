/*
 * Collects the machine's IPv4 addresses and picks the one to offer guests on the local network.
 * The choice works only on the list it is given, loosening its demands pass by pass, and within a
 * pass the earliest entry wins.
 */
#include "services/lan/host_server_address.h"

#include <QNetworkInterface>

namespace {

// Interfaces named like these lead to virtual machines, containers or tunnels, which guests
// on the local network cannot reach.
const char *const virtualInterfaceWords[]
    = {"vethernet", "virtual", "loopback", "vpn", "wsl", "docker"};

bool isPreferredInterface(const QString &name)
{
    const QString lower = name.toLower();
    for (const char *word : virtualInterfaceWords) {
        // Matches anywhere in the lowercased name, so "vEthernet (WSL)" is caught; words in the
        // table must therefore be lower case.
        if (lower.contains(QLatin1String(word)))
            return false;
    }
    return true;
}

bool isPrivate172(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4 || parts[0] != QLatin1String("172"))
        return false;
    bool ok = false;
    const int second = parts[1].toInt(&ok);
    return ok && second >= 16 && second <= 31;
}

} // namespace

QList<InterfaceAddress> lanInterfaceAddresses()
{
    QList<InterfaceAddress> addresses;
    for (const QNetworkInterface &networkInterface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : networkInterface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback()
                || ip.isLinkLocal())
                continue;
            addresses.append({networkInterface.humanReadableName(), ip.toString()});
        }
    }
    return addresses;
}

bool isPrivateAddress(const QString &address)
{
    return address.startsWith(QLatin1String("192.168.")) || address.startsWith(QLatin1String("10."))
        || isPrivate172(address);
}

QString bestLanAddress(const QList<InterfaceAddress> &addresses)
{
    for (const InterfaceAddress &a : addresses) {
        if (isPreferredInterface(a.interfaceName) && isPrivateAddress(a.address))
            return a.address;
    }
    for (const InterfaceAddress &a : addresses) {
        if (isPrivateAddress(a.address))
            return a.address;
    }
    if (!addresses.isEmpty())
        return addresses.first().address;
    return QStringLiteral("127.0.0.1");
}
