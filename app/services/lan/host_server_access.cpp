/*
 * Guards password-protected shares: it renders the unlock form, checks its POST, and tests later
 * requests for the cookie that a successful unlock sets. handleLogin compares a digest of the
 * typed password with the share's own and, on a match, sends the share's access token as a cookie.
 * isAuthorized compares that cookie with the same token, so the password is not asked for again
 * while the browser returns it. Wrong passwords are recorded by client address in the share's
 * login throttle, which decides when the form is answered with 429 instead.
 */
#include "services/lan/host_server_access.h"

#include "platform/crypto/digest.h"
#include "services/lan/host_server_html.h"
#include "services/lan/host_server_request.h"

namespace {

const char *const unlockStyle = R"css(
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;
background:#f1f5f9;color:#1e293b}
.card{width:380px;max-width:calc(100vw - 48px);background:#fff;border:1px solid #e2e8f0;
border-radius:16px;box-shadow:0 10px 30px rgba(15,23,42,.08);padding:28px}
h1{margin:0 0 8px;font-size:22px}
p{margin:0 0 16px;line-height:1.45;color:#475569}
.error{color:#dc2626;font-weight:600}
input{width:100%;padding:12px 14px;font-size:16px;border:1px solid #cbd5e1;border-radius:10px;
margin-bottom:14px;color:inherit}
button{width:100%;padding:12px 14px;font-size:15px;font-weight:700;color:#fff;
background:#2563eb;border:0;border-radius:10px;cursor:pointer;letter-spacing:.04em}
button:hover{background:#1d4ed8}
)css";

const char incorrectText[] = "Incorrect password. Please try again.";

// The unlock page, with an error line when one is given.
QString unlockPage(const QString &sessionId, const QString &error)
{
    QString html
        = QStringLiteral("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                         "<title>Unlock · Tavilo Share</title><style>");
    html += QLatin1String(unlockStyle);
    html
        += QStringLiteral("</style></head><body><form class=\"card\" method=\"post\" action=\"/s/");
    html += htmlAttributeEscape(sessionId);
    html += QStringLiteral("/login\"><h1>Protected share</h1>"
                           "<p>Enter the session password. No username is required.</p>");
    if (!error.isEmpty())
        html += QStringLiteral("<p class=\"error\">") + htmlEscape(error) + QStringLiteral("</p>");
    html += QStringLiteral(
        "<input type=\"password\" name=\"password\" autocomplete=\"current-password\" autofocus "
        "required placeholder=\"Session password\">"
        "<button type=\"submit\">UNLOCK SHARE</button></form></body></html>");
    return html;
}

} // namespace

QByteArray passwordDigestFor(const QString &sessionId, const QString &password)
{
    // The session id acts as a salt, so one password used in two sessions gives two digests. A
    // stored digest matches only if it was made with the same id.
    return sha256((sessionId + QLatin1Char(':') + password).toUtf8());
}

bool isAuthorized(const HostShare &share, const HttpRequest &request)
{
    if (!share.passwordDigest)
        return true;
    const auto cookie = firstCookie(request, accessCookieName);
    // A missing cookie fails before any comparison. Comparing in constant time keeps the response
    // time from showing how much of a guessed token was right.
    return cookie
        && constantTimeEquals(QByteArray::fromStdString(*cookie), share.accessToken.toUtf8());
}

HttpResponse serveLogin(const HostShare &share, bool incorrect)
{
    return htmlResponse(incorrect ? 401 : 200,
        unlockPage(share.sessionId, incorrect ? QString::fromLatin1(incorrectText) : QString()));
}

HttpResponse serveLockedOut(const HostShare &share, std::chrono::seconds wait)
{
    // The page text and the Retry-After header share this number, so they cannot disagree.
    const QString seconds = QString::number(wait.count());
    HttpResponse response = htmlResponse(429,
        unlockPage(share.sessionId,
            QStringLiteral("Too many attempts. Try again in %1 seconds.").arg(seconds)));
    response.setHeader("Retry-After", seconds.toStdString());
    return response;
}

HttpResponse handleLogin(const HostShare &share, const HttpRequest &request)
{
    if (!share.passwordDigest)
        throw std::logic_error("This share has no password");
    // One clock reading serves both the lockout check and a recorded failure.
    const auto now = LoginThrottle::Clock::now();
    // The 429 and 401 answers both pass through here, so the optional callback hears of each
    // refusal once. The exceptions thrown below bypass it.
    const auto refuse = [&](HttpResponse response) {
        if (share.onLoginRefused)
            share.onLoginRefused();
        return response;
    };
    // A locked-out address learns nothing about its password, right or wrong.
    if (const auto wait = share.loginThrottle->lockedFor(request.clientAddress, now))
        return refuse(serveLockedOut(share, *wait));
    // Checked after the lockout, so a locked-out address gets 429 whatever it sends. This throw
    // records no failure.
    if (request.bodyTooLarge)
        throw MalformedRequestError("Login body too large");
    const auto wrongPassword = [&] {
        share.loginThrottle->recordFailure(request.clientAddress, now);
        return refuse(serveLogin(share, true));
    };
    QString password;
    try {
        // A body that fails strict decoding, or form parsing below, uses up an attempt just like a
        // wrong password.
        if (!decodeUtf8Strictly(request.body))
            return wrongPassword();
        password = parseFormFields(request.body).value(QStringLiteral("password"));
    } catch (const FormEncodingError &) {
        return wrongPassword();
    }
    if (!constantTimeEquals(passwordDigestFor(share.sessionId, password), *share.passwordDigest))
        return wrongPassword();
    share.loginThrottle->recordSuccess(request.clientAddress);

    HttpResponse response;
    // 303 makes the browser fetch the share with GET, so reloading that page does not post the
    // password again.
    response.status = 303;
    const std::string sharePath = "/s/" + share.sessionId.toStdString();
    // All shares use one cookie name, so Path keeps the tokens of different sessions apart in the
    // browser. HttpOnly hides the token from page scripts, and SameSite=Strict withholds it from
    // requests that other sites start.
    response.addHeader("Set-Cookie",
        std::string(accessCookieName) + "=" + share.accessToken.toStdString()
            + "; Path=" + sharePath + "; HttpOnly; SameSite=Strict");
    response.setHeader("location", sharePath);
    return response;
}
