#pragma once

#include "services/lan/host_server_handle.h"

#include <QtQml/qqmlregistration.h>

// The running LAN share as the views pass it from the setup screen to the session screen; the
// service itself stays free of QML.
struct HostServerHandleForeign
{
    Q_GADGET
    QML_FOREIGN(HostServerHandle)
    QML_NAMED_ELEMENT(HostServerHandle)
    QML_UNCREATABLE("Made by starting a LAN share.")
};
