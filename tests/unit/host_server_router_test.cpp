/*
 * Checks the answers that routeHostRequest and hostErrorResponse give without a running server.
 * The share, the request, the active flag and the current time are all passed in, so expiry is
 * tested with plain numbers instead of waiting. Error pages are compared by status, body text and
 * the shared set of security headers.
 */
#include "services/lan/host_server_router.h"

#include <gtest/gtest.h>

namespace {

const std::pair<const char *, const char *> securityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
        "'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
};

void expectSecurityHeaders(const HttpResponse &response)
{
    for (const auto &[name, value] : securityHeaders)
        EXPECT_EQ(response.header(name), value) << name;
}

// Works only for responses whose body holds a string; std::get throws for any other alternative,
// which fails the test.
std::string bodyOf(const HttpResponse &response)
{
    return std::get<std::string>(response.body);
}

// The id matches the /s/id targets used below, and the expiry of 1,000,000 ms is the limit that
// the cases step over.
HostShare openShare()
{
    HostShare share;
    share.sessionId = "id";
    share.displayName = "Folder";
    share.root = std::make_shared<ShareRoot>("/");
    share.expiresAtMsecs = 1'000'000;
    return share;
}

// Expiry and stopping come before any route, the unlock form included.
TEST(HostServerRouter, StoppedOrExpiredSharesAnswer410ToEveryRequest)
{
    const HostShare share = openShare();
    struct Case
    {
        const char *method, *target;
        bool active;
        qint64 now;
    };
    // The first two rows are far from expiry, so only the inactive flag can cause their 410. The
    // last two are active but 1 ms and 1,000,000 ms late. Neither the unknown path nor the HEAD
    // method changes the answer, and HEAD still gets the page body at this level.
    const Case cases[] = {
        {"GET", "/s/id", false, 0},
        {"POST", "/s/id/login", false, 0},
        {"PUT", "/anything", true, 1'000'001},
        {"HEAD", "/s/id/download?path=a", true, 2'000'000},
    };
    for (const Case &c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        const HttpResponse response = routeHostRequest(share, request, c.active, c.now);
        EXPECT_EQ(response.status, 410) << c.target;
        EXPECT_NE(bodyOf(response).find("<h1>This share has expired.</h1>"), std::string::npos);
        expectSecurityHeaders(response);
    }
    HttpRequest request;
    request.method = "GET";
    request.target = "/s/id";
    // The exact expiry instant still counts as valid; a share expires only once the time is past
    // it.
    EXPECT_EQ(routeHostRequest(share, request, true, 1'000'000).status, 200);
}

TEST(HostServerRouter, ServerGeneratedErrorsUseTheSharePage)
{
    const HttpResponse invalid = hostErrorResponse(400);
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(bodyOf(invalid),
        "<!DOCTYPE html><meta charset=\"utf-8\"><title>Tavilo Share</title>"
        "<h1>Invalid request.</h1>");
    expectSecurityHeaders(invalid);
    const HttpResponse fault = hostErrorResponse(500);
    EXPECT_NE(bodyOf(fault).find("<h1>Unable to read this item.</h1>"), std::string::npos);
    expectSecurityHeaders(fault);
}

} // namespace
