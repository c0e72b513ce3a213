#pragma once

#include "platform/http/http_message.h"
#include "services/lan/host_server_share.h"

#include <optional>

// Answers one request of a running share: the unlock form, the share's page, downloads, and
// the error pages, each with the security headers. Pure apart from reading the file system.
// `active` is false once the share is stopping; nowMsecs is the current time.
HttpResponse routeHostRequest(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs);

// The same answer, given on the server's I/O thread, for the requests answered from memory
// alone: unlocking, refusals, unknown routes, a stopped or expired share, and downloads of the
// small files the share keeps in memory. None for the share's page and the other downloads,
// which read the file system and so are left to routeHostRequest on a handler thread.
std::optional<HttpResponse> routeHostRequestAtOnce(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs);

// What the server answers by itself (malformed or oversized requests, faults): the share's
// error page for the status, with the security headers.
HttpResponse hostErrorResponse(int status);
