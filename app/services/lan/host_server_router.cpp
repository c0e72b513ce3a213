/*
 * Decides where a request goes, calls the handler for it and turns whatever that throws into an
 * error page. destinationOf does the deciding for two entries: routeHostRequest, which always
 * answers, and routeHostRequestAtOnce, which gives none where the full route must take over. Both
 * check that the share is active and unexpired before anything is routed, and put the security
 * headers on what they return.
 */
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
// A client told the server is out of descriptors may try again this soon.
constexpr int busyRetryAfterSecs = 1;

// Where a request goes, decided from memory alone.
enum class Destination { Login, ReadOnly, Unlock, Browser, Download, NotFound };

// The order of the tests matters. Login precedes the method check, being the one POST accepted,
// and precedes authorization, since a guest logging in has none yet.
Destination destinationOf(const HostShare &share, const HttpRequest &request)
{
    const QStringList segments = requestPathSegments(request.path());
    const bool onShare = segments.size() >= 2 && segments[0] == QLatin1String("s")
        && segments[1] == share.sessionId;
    if (onShare && segments.size() == 3 && segments[2] == QLatin1String("login")
        && request.method == "POST")
        return Destination::Login;
    if (request.method != "GET" && request.method != "HEAD")
        return Destination::ReadOnly;
    // Comes before the routes are told apart, so a guest without access gets the unlock form for
    // every path, known or not.
    if (!isAuthorized(share, request))
        return Destination::Unlock;
    if (onShare && segments.size() == 2)
        return Destination::Browser;
    if (onShare && segments.size() == 3 && segments[2] == QLatin1String("download"))
        return Destination::Download;
    return Destination::NotFound;
}

HttpResponse route(const HostShare &share, const HttpRequest &request)
{
    switch (destinationOf(share, request)) {
    case Destination::Login:
        return handleLogin(share, request);
    case Destination::ReadOnly: {
        HttpResponse response = errorPage(405, QStringLiteral("Read-only share."));
        response.setHeader("Allow", "GET, HEAD");
        return response;
    }
    case Destination::Unlock:
        return serveLogin(share);
    case Destination::Browser:
        return serveBrowser(share, request);
    case Destination::Download:
        return serveDownload(share, request);
    case Destination::NotFound:
        break;
    }
    return errorPage(404, QStringLiteral("Share not found."));
}

HttpResponse answer(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs)
{
    // The share still answers in the very millisecond of expiresAtMsecs; routeHostRequestAtOnce
    // has to draw the line at the same place.
    if (!active || nowMsecs > share.expiresAtMsecs)
        return errorPage(410, QStringLiteral("This share has expired."));
    try {
        // Handlers report failure by throwing, and the type picks the status. The last handler
        // catches everything else, so no exception from routing leaves this function.
        return route(share, request);
    } catch (const FileSystemError &) {
        return errorPage(404, QStringLiteral("Item not found."));
    } catch (const MalformedRequestError &) {
        return errorPage(400, invalidRequestText);
    } catch (const DescriptorsExhaustedError &) {
        HttpResponse response = errorPage(503, unreadableText);
        response.setHeader("Retry-After", std::to_string(busyRetryAfterSecs));
        return response;
    } catch (...) {
        return errorPage(500, unreadableText);
    }
}

} // namespace

HttpResponse routeHostRequest(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs)
{
    // Set here, after answer, so that error pages carry the headers as well as successful answers.
    HttpResponse response = answer(share, request, active, nowMsecs);
    setSecurityHeaders(response);
    return response;
}

// None is no refusal: the caller then passes the same request to routeHostRequest, which routes it
// afresh.
std::optional<HttpResponse> routeHostRequestAtOnce(
    const HostShare &share, const HttpRequest &request, bool active, qint64 nowMsecs)
{
    const bool serving = active && nowMsecs <= share.expiresAtMsecs;
    if (serving) {
        switch (destinationOf(share, request)) {
        case Destination::Browser:
            return std::nullopt;
        case Destination::Download: {
            std::optional<HttpResponse> response;
            try {
                // Gives none when the file cannot be answered from what is kept, and that none is
                // returned as it is.
                response = serveKeptDownload(share, request);
            } catch (...) {
                // Refusals have one home, the full route.
                return std::nullopt;
            }
            if (response)
                setSecurityHeaders(*response);
            return response;
        }
        // Login, ReadOnly, Unlock and NotFound go on to the full route below, as does a stopped or
        // expired share, which gets its 410 there.
        default:
            break;
        }
    }
    return routeHostRequest(share, request, active, nowMsecs);
}

HttpResponse hostErrorResponse(int status)
{
    // Only 400 blames the request; every other status gets the general text.
    HttpResponse response
        = status == 400 ? errorPage(400, invalidRequestText) : errorPage(status, unreadableText);
    setSecurityHeaders(response);
    return response;
}
