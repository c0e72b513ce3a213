/*
 * Answers a browser's request with a small HTML page titled after the share or the folder asked
 * for. The path is validated and checked against the kind of share before any HTML is built.
 */
#include "services/host_server_listing.h"

#include "services/host_server_html.h"
#include "services/host_server_paths.h"
#include "services/host_server_request.h"

HttpResponse serveBrowser(const HostShare &share, const HttpRequest &request)
{
    // A missing "path" parameter counts as the top level.
    const QStringList relativePath
        = validateRelativePath(queryParameter(request, QStringLiteral("path")).value_or(QString()));
    // Called for its checks alone; the result is not used.
    if (share.isFolderShare())
        safeDirectory(*share.rootPath, relativePath);
    else if (!relativePath.isEmpty())
        throw MalformedRequestError("A file share has only its top level");
    const QString name = relativePath.isEmpty() ? share.displayName : relativePath.last();
    // The name can come from the request, so it is escaped; one arg call fills both places.
    return htmlResponse(200,
        QStringLiteral("<!DOCTYPE html><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, "
                       "initial-scale=1\"><title>%1 · Tavilo Share</title>"
                       "<h1>%1</h1>")
            .arg(htmlEscape(name)));
}
