/*
 * Stores a given option in the environment variable, so one check covers both sources, and turns
 * the check's exception into a reason naming whichever the user set.
 */
#include "turn_option.h"

#include "platform/webrtc/turn_servers.h"

#include <stdexcept>

std::optional<QString> applyTurnOption(const std::optional<QString> &value)
{
    if (value)
        qputenv(turnServersVariable, value->toUtf8());
    try {
        configuredTurnServers();
    } catch (const std::invalid_argument &error) {
        QString reason = QString::fromUtf8(error.what());
        if (value)
            reason.replace(QLatin1String(turnServersVariable), QLatin1String("--turn"));
        return reason;
    }
    return std::nullopt;
}
