#include "services/lan/host_server_router.h"

#include "domain/errors.h"
#include "services/lan/host_server_access.h"
#include "services/lan/host_server_download.h"
#include "services/lan/host_server_html.h"
#include "services/lan/host_server_listing.h"
#include "services/lan/host_server_request.h"

namespace {

const QString invalidRequestText = QStringLiteral("Invalid request.");
const QString unreadableText = QStringLiteral("Unable to read this item.");

HttpResponse route(const HostShare &share, const HttpRequest &request)
{
    const QStringList segments = requestPathSegments(request.path());
    const bool onShare = segments.size() >= 2 && segments[0] == QLatin1String("s")
        && segments[1] == share.sessionId;
    const bool isGetOrHead = request.method == "GET" || request.method == "HEAD";

    if (onShare && segments.size() == 3 && segments[2] == QLatin1String("login")
        && request.method == "POST")
        return handleLogin(share, request);
    if (!isGetOrHead) {
        HttpResponse response = errorPage(405, QStringLiteral("Read-only share."));
        response.setHeader("Allow", "GET, HEAD");
        return response;
    }
    if (!isAuthorized(share, request))
        return serveLogin(share);
    if (onShare && segments.size() == 2)
        return serveBrowser(share, request);
    if (onShare && segments.size() == 3 && segments[2] == QLatin1String("download"))
        return serveDownload(share, request);
    return errorPage(404, QStringLiteral("Share not found."));
}

HttpResponse answer(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs)
{
    if (!active || nowMsecs > share.expiresAtMsecs)
        return errorPage(410, QStringLiteral("This share has expired."));
    try {
        return route(share, request);
    } catch (const FileSystemError &) {
        return errorPage(404, QStringLiteral("Item not found."));
    } catch (const MalformedRequestError &) {
        return errorPage(400, invalidRequestText);
    } catch (...) {
        return errorPage(500, unreadableText);
    }
}

} // namespace

HttpResponse routeHostRequest(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs)
{
    HttpResponse response = answer(share, request, active, nowMsecs);
    setSecurityHeaders(response);
    return response;
}

std::optional<HttpResponse> routeHostRequestAtOnce(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs)
{
    // The download route as the share's own links spell it; other spellings take the long way.
    if (!active || nowMsecs > share.expiresAtMsecs
        || (request.method != "GET" && request.method != "HEAD")
        || request.path() != share.downloadPath || !isAuthorized(share, request))
        return std::nullopt;
    try {
        return serveCachedDownload(share, request);
    } catch (...) {
        // Refusals are worded in one place: routeHostRequest.
        return std::nullopt;
    }
}

HttpResponse hostErrorResponse(int status)
{
    HttpResponse response
        = status == 400 ? errorPage(400, invalidRequestText) : errorPage(status, unreadableText);
    setSecurityHeaders(response);
    return response;
}
