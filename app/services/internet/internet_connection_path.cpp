/*
 * Maps a connection's route or failure cause to fixed English text through two independent
 * switches. Neither keeps state, so they can be called in any order and repeatedly.
 */
#include "services/internet/internet_connection_path.h"

namespace {

// Starts with a space because it is appended directly to a label, giving "Relayed connection (UDP)
// — files still travel…".
const QString stillEncrypted = QStringLiteral(" \u2014 files still travel encrypted end to end");

} // namespace

QString connectionRouteText(ConnectionRoute route)
{
    // With no default label, compilers that check enum switches can warn when a new route lacks
    // its text.
    switch (route) {
    case ConnectionRoute::Direct:
        return QStringLiteral("Direct connection");
    case ConnectionRoute::RelayedUdp:
        return QStringLiteral("Relayed connection (UDP)") + stillEncrypted;
    case ConnectionRoute::RelayedTcp:
        return QStringLiteral("Relayed connection (TCP)") + stillEncrypted;
    case ConnectionRoute::Relayed:
        return QStringLiteral("Relayed connection") + stillEncrypted;
    case ConnectionRoute::Unknown:
        break;
    }
    return {};
}

QString connectionFailureText(ConnectionFailureCause cause)
{
    switch (cause) {
    case ConnectionFailureCause::NoRelayConfigured:
        return QStringLiteral(
            "No direct path between the two devices, and no relay is configured.");
    case ConnectionFailureCause::RelayRefused:
        return QStringLiteral("The relay refused the credentials.");
    case ConnectionFailureCause::RelayUnreachable:
        return QStringLiteral("The relay could not be reached.");
    case ConnectionFailureCause::Unknown:
        // Leaves the switch for the general sentence, so unlike the route text this result is
        // never empty.
        break;
    }
    return QStringLiteral("The direct connection could not be made.");
}
