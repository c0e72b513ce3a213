#include "services/lan/host_server_listing.h"

#include "services/lan/host_server_listing_folder.h"
#include "services/lan/host_server_listing_page.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_request.h"
#include "services/lan/share_root.h"

HttpResponse serveBrowser(const HostShare &share, const HttpRequest &request)
{
    const QStringList relativePath
        = validateRelativePath(queryParameter(request, QStringLiteral("path")).value_or(QString()));
    std::vector<BrowserEntry> entries;
    if (share.isFolderShare()) {
        entries = readBrowserFolder(share.root->openDirectory(relativePath).fd);
    } else {
        if (!relativePath.isEmpty())
            throw MalformedRequestError("A file share has only its top level");
        entries.reserve(share.files.size());
        for (const HostedFile &file : share.files)
            entries.push_back(readBrowserFile(file.displayName, file.path));
    }
    sortBrowserEntries(entries);

    // A HEAD request gets the page's real length; the server leaves the body out.
    HttpResponse response;
    response.status = 200;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.body
        = renderBrowser({share.sessionId, share.displayName, relativePath, std::move(entries)});
    return response;
}
