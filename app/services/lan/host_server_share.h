#pragma once

#include "services/lan/host_server_file_cache.h"
#include "services/lan/host_server_page_cache.h"
#include "services/lan/login_throttle.h"
#include "services/lan/share_root.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One file of a file share: the unique name it is listed under and its resolved path.
struct HostedFile
{
    QString displayName;
    QString path;
};

// Everything a running share's request handling reads. Built before the port opens and never
// changed afterwards, so the server's threads read it without locks; the caches, the
// throttle and the refusal report are safe to use from any thread.
struct HostShare
{
    QString sessionId;
    // The selection's label, shown as the top level's name.
    QString displayName;
    // Folder shares: the folder with all links resolved, held open.
    std::shared_ptr<const ShareRoot> root;
    // File shares: in the order of the selection.
    std::vector<HostedFile> files;
    // SHA-256 of "<session id>:<password>"; none for an open share.
    std::optional<QByteArray> passwordDigest;
    // The access cookie's value.
    QString accessToken;
    qint64 expiresAtMsecs = 0;
    std::shared_ptr<BrowserPageCache> pages = std::make_shared<BrowserPageCache>();
    std::shared_ptr<SmallFileCache> smallFiles = std::make_shared<SmallFileCache>();
    // Wrong passwords by client address.
    std::shared_ptr<LoginThrottle> loginThrottle = std::make_shared<LoginThrottle>();
    // Called, from any thread, for each unlock attempt refused: a wrong password, or any
    // attempt while its address is locked out.
    std::function<void()> onLoginRefused;

    bool isFolderShare() const { return root != nullptr; }
};

// A request that cannot be honoured as written: a bad path parameter, a path outside the
// share, a bad range, an unknown file name. Answered 400.
class MalformedRequestError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The process (or the system) has no file descriptor free to open what was asked for; the
// item exists as far as anyone knows, so this is answered 503, not 404.
class DescriptorsExhaustedError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
