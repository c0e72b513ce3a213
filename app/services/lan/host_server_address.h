#pragma once

#include <QList>
#include <QString>

// One IPv4 address of a network interface.
struct InterfaceAddress
{
    QString interfaceName;
    QString address;
};

// The machine's IPv4 addresses without loopback and link-local ones, in the order the system
// reports interfaces and their addresses.
QList<InterfaceAddress> lanInterfaceAddresses();

// True for 10.x, 192.168.x and 172.16.x to 172.31.x.
bool isPrivateAddress(const QString &address);

// The address guests on the local network most likely reach: the first private address of an
// interface that is not virtual, a VPN or a container bridge; else the first private address;
// else the first address; else 127.0.0.1.
QString bestLanAddress(const QList<InterfaceAddress> &addresses);
