/*
 * Sorts each request three ways: a browser's preflight is answered at once, paths under /join get
 * the page's built-in files or its generated settings, and everything else goes to the backend's
 * handler. Whichever answer results, refusals included, gets the header that lets scripts from
 * other origins read it.
 */
#include "dev_join_page.h"

#include "build_settings.h"
#include "join_page_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <array>

namespace {

constexpr std::string_view joinPath = "/join";
constexpr std::string_view joinFolder = "/join/";
// How long a browser may reuse a preflight answer.
constexpr auto preflightMaxAgeSeconds = "600";

// The views own nothing; they must point at data that lasts as long as the program, as the
// constexpr table below requires.
struct PageFile
{
    std::string_view name;
    std::string_view contentType;
    std::string_view content;
};

constexpr auto javaScript = "text/javascript; charset=utf-8";

// The only files served. Names are compared whole and nothing is read from disk, so a path such as
// "/join/../x" simply finds no entry. A new file of the page needs a line here, or it is answered
// with 404.
constexpr std::array pageFiles = {
    PageFile {"index.html", "text/html; charset=utf-8", joinpage::indexHtml},
    PageFile {"join.css", "text/css; charset=utf-8", joinpage::joinCss},
    PageFile {"join.js", javaScript, joinpage::joinJs},
    PageFile {"join_link.js", javaScript, joinpage::joinLinkJs},
    PageFile {"envelope.js", javaScript, joinpage::envelopeJs},
    PageFile {"firebase.js", javaScript, joinpage::firebaseJs},
    PageFile {"guest_session.js", javaScript, joinpage::guestSessionJs},
    PageFile {"guest_join.js", javaScript, joinpage::guestJoinJs},
    PageFile {"save_targets.js", javaScript, joinpage::saveTargetsJs},
    PageFile {"format.js", javaScript, joinpage::formatJs},
    PageFile {"relay.js", javaScript, joinpage::relayJs},
    PageFile {"logo.svg", "image/svg+xml", joinpage::logoSvg},
};

QString fromSetting(std::string_view value)
{
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

// The build's TURN servers in the browser's form, as the application reads them.
QJsonValue turnServers()
{
    const QJsonDocument servers = QJsonDocument::fromJson(
        QByteArray::fromStdString(std::string(buildsettings::turnServers)));
    // A setting that is empty, unparsable or not an array becomes an empty list, so the page can
    // rely on getting an array.
    return servers.isArray() ? QJsonValue(servers.array()) : QJsonValue(QJsonArray());
}

// The page's settings: the build's Firebase project, with this server as its backend.
std::string configJson()
{
    QJsonArray stunHosts;
    for (const auto host : buildsettings::stunHosts)
        stunHosts.append(fromSetting(host));
    const QJsonObject config {
        {"apiKey", fromSetting(buildsettings::firebaseApiKey)},
        {"projectId", fromSetting(buildsettings::firebaseProjectId)},
        {"databaseURL", fromSetting(buildsettings::firebaseDatabaseUrl)},
        {"stunHosts", stunHosts},
        {"turnServers", turnServers()},
        {"turnCredentialsUrl", fromSetting(buildsettings::turnCredentialsUrl)},
        {"emulatorOrigin", "self"},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Compact).toStdString();
}

// Shared by files, settings and refusals, so all carry the same protective headers. The refusals
// set their status afterwards.
HttpResponse pageResponse(std::string_view contentType, std::string body)
{
    HttpResponse response;
    response.setHeader("Content-Type", std::string(contentType));
    // A browser may keep a copy but must ask again before using it, so a newer build's files do
    // not mix with old ones.
    response.setHeader("Cache-Control", "no-cache");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    // No other site may frame the page and lure clicks onto it; both forms, for old browsers.
    response.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
    response.setHeader("X-Frame-Options", "DENY");
    response.body = std::move(body);
    return response;
}

std::optional<HttpResponse> joinPage(const HttpRequest &request)
{
    const std::string_view path = request.path();
    // Matching "/join" exactly and "/join/" as a prefix leaves a path like "/joined" to the
    // backend.
    if (path != joinPath && !path.starts_with(joinFolder))
        return std::nullopt;
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refused = pageResponse("text/plain; charset=utf-8", "Method not allowed.\n");
        refused.status = 405;
        refused.setHeader("Allow", "GET, HEAD");
        return refused;
    }
    // "/join" has five characters and the prefix six, so substr on it would throw; hence the
    // separate case. "/join" and "/join/" both lead to index.html, "/join/join.js" to "join.js".
    std::string_view name = path == joinPath ? std::string_view() : path.substr(joinFolder.size());
    if (name.empty())
        name = "index.html";
    if (name == "config.json")
        return pageResponse("application/json; charset=utf-8", configJson());
    for (const PageFile &file : pageFiles)
        if (file.name == name)
            return pageResponse(file.contentType, std::string(file.content));
    HttpResponse missing = pageResponse("text/plain; charset=utf-8", "Not found.\n");
    missing.status = 404;
    return missing;
}

// Every request of the database and auth protocols is a simple GET or a JSON write that
// carries its credential in the query, so any origin may send them, without cookies.
HttpResponse preflight(const HttpRequest &request)
{
    HttpResponse response;
    response.status = 204;
    response.setHeader("Access-Control-Allow-Methods", "GET, PUT, PATCH, POST, DELETE, OPTIONS");
    // Repeats the headers the browser asked for, so a client may send any it needs; the fixed pair
    // serves a preflight that names none.
    const auto asked = request.header("Access-Control-Request-Headers");
    response.setHeader("Access-Control-Allow-Headers",
        asked ? std::string(*asked) : std::string("Content-Type, Authorization"));
    response.setHeader("Access-Control-Max-Age", preflightMaxAgeSeconds);
    return response;
}

} // namespace

HttpResponse answerForBrowsers(
    const HttpRequest &request, const std::function<HttpResponse()> &backendAnswer)
{
    HttpResponse response;
    // Must come before the page, which would refuse OPTIONS under /join with 405. An OPTIONS
    // request without this header is no preflight and takes the ordinary way.
    if (request.method == "OPTIONS" && request.header("Access-Control-Request-Method"))
        response = preflight(request);
    else if (auto page = joinPage(request))
        response = std::move(*page);
    else
        response = backendAnswer();
    // Set last so that errors carry it too; without it a page from another origin could not read
    // even the status of a refusal.
    response.setHeader("Access-Control-Allow-Origin", "*");
    return response;
}
