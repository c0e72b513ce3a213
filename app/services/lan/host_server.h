#pragma once

#include "domain/share_session.h"
#include "services/lan/host_server_handle.h"
#include "services/lan/host_server_share.h"

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// What the session's selection serves, checked and resolved: the folder with its links
// resolved, or the files that still exist under unique display names. Throws
// UnsupportedOperationError for a selection of the wrong shape and FileSystemError when the
// folder, or every file, is gone.
HostShare resolveHostShare(const ShareSession &session);

// Publishes the session on the local network: all IPv4 interfaces, a port the system picks,
// the URL on the best LAN address. A non-empty password locks the share. Fails, before any
// port opens, as resolveHostShare does; a bind failure reaches the caller unchanged.
// bindAddress, when given, is the one IPv4 address to listen on, and the URL's host.
QCoro::Task<std::unique_ptr<HostServerHandle>> startHostServer(ShareSession session,
    std::optional<QString> password, std::optional<QString> bindAddress = std::nullopt);

// The same, done before it returns; a port other than 0 is the one to listen on, and one in
// use fails with std::system_error (EADDRINUSE).
std::unique_ptr<HostServerHandle> startHostServerNow(const ShareSession &session,
    const std::optional<QString> &password,
    const std::optional<QString> &bindAddress = std::nullopt, std::uint16_t port = 0);
