/*
 * Answers a request for a share's page. A folder share opens the folder and tries the kept page
 * first, reading the folder whole only when that page cannot be brought up to date; a file share
 * looks at its files anew. Both then hand their entries to the page cache, which renders them
 * unless it already keeps a page for equal ones.
 */
#include "services/lan/host_server_listing.h"

#include "services/lan/host_server_listing_folder.h"
#include "services/lan/host_server_listing_page.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_request.h"
#include "services/lan/share_root.h"

#include <unistd.h>
#include <utility>

namespace {

// Closed however the request ends, unless handed on.
struct OpenFolder
{
    int fd = -1;
    ~OpenFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

HttpResponse serveBrowser(const HostShare &share, const HttpRequest &request)
{
    const QStringList relativePath
        = validateRelativePath(queryParameter(request, QStringLiteral("path")).value_or(QString()));
    HttpResponse response;
    response.status = 200;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    const bool head = request.method == "HEAD";
    // Sorting belongs to the render, so the cache compares entries in the order they were read,
    // and a page served again costs no sort.
    const BrowserPageCache::Render render = [&](std::vector<BrowserEntry> unsorted) {
        sortBrowserEntries(unsorted);
        return renderBrowser(
            {share.sessionId, share.displayName, relativePath, std::move(unsorted)});
    };
    std::vector<BrowserEntry> entries;
    BrowserPageCache::Watch watch;
    if (share.isFolderShare()) {
        OpenFolder folder {share.root->openDirectory(relativePath).fd};
        // The page's heartbeat asks only whether the folder is still there.
        if (head) {
            response.body = HttpStreamBody {};
            return response;
        }
        if (auto current = share.pages->currentPage(relativePath, folder.fd, render)) {
            response.body = HttpSharedBody {std::move(current)};
            return response;
        }
        watch = share.pages->watch(folder.fd);
        // The descriptor now belongs to readBrowserFolder, which closes it on failure too; left in
        // folder it would be closed twice.
        entries = readBrowserFolder(std::exchange(folder.fd, -1));
    } else {
        if (!relativePath.isEmpty())
            throw MalformedRequestError("A file share has only its top level");
        if (head) {
            response.body = HttpStreamBody {};
            return response;
        }
        entries.reserve(share.files.size());
        for (const HostedFile &file : share.files)
            entries.push_back(readBrowserFile(file.displayName, file.path));
    }
    // A file share passes an empty watch, so its pages are found again by comparing entries alone.
    response.body = HttpSharedBody {
        share.pages->page(relativePath, std::move(entries), render, std::move(watch))};
    return response;
}
