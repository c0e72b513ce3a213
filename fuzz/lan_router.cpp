#include "fuzz_support.h"
#include "http_fuzz_request.h"
#include "services/lan/host_server_access.h"
#include "services/lan/host_server_router.h"
#include "services/lan/share_root.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <climits>
#include <dirent.h>
#include <unistd.h>

// A whole request through the router against small fixed shares (a folder reached directly or
// by the checked walk, and a file share; open or protected). The answer must be one the server
// can send, and nothing outside the share may be served: a file outside it, reachable through
// links and sibling folders, must never reach a body.
namespace {

constexpr std::string_view outsideMarker = "OUTSIDE-THE-SHARE";
constexpr std::string_view sessionId = "fuzzshare";
constexpr std::string_view accessToken = "fuzztoken";
constexpr std::string_view password = "hunter2";
// Folder shares (direct or checked lookup) and file shares, each open and protected.
constexpr int shareKinds = 6;
constexpr int folderShareKinds = 4;

struct Fixture
{
    QTemporaryDir dir;
    QString shareRoot;
    QStringList sharedFiles;
    // Indexed by the input's first byte: folder or files, open or protected, lookup kind.
    std::vector<HostShare> shares;
};

Fixture &fixture()
{
    static Fixture *made = [] {
        auto *f = new Fixture;
        const QString base = QDir(f->dir.path()).canonicalPath();
        const QByteArray secret = QByteArray(outsideMarker.data(), outsideMarker.size());
        writeFuzzFixture(base + "/outside.txt", secret);
        writeFuzzFixture(base + "/share-sibling/sibling.txt", secret);
        f->shareRoot = base + "/share";
        writeFuzzFixture(f->shareRoot + "/a.txt", "alpha");
        writeFuzzFixture(f->shareRoot + "/sub/b.txt", QByteArray(3000, 'b'));
        writeFuzzFixture(f->shareRoot + "/sub/deep/c d%.bin", "gamma");
        writeFuzzFixture(f->shareRoot + "/empty.txt", {});
        QFile::link(base + "/outside.txt", f->shareRoot + "/link-out.txt");
        QFile::link(base, f->shareRoot + "/sub/up");
        QFile::link(f->shareRoot + "/a.txt", f->shareRoot + "/link-in.txt");
        f->sharedFiles = {f->shareRoot + "/a.txt", f->shareRoot + "/sub/b.txt"};
        for (int kind = 0; kind < shareKinds; ++kind) {
            HostShare share;
            share.sessionId = QString::fromLatin1(sessionId.data(), sessionId.size());
            share.displayName = QStringLiteral("Fuzz");
            share.accessToken = QString::fromLatin1(accessToken.data(), accessToken.size());
            share.expiresAtMsecs = std::numeric_limits<qint64>::max();
            if (kind & 1)
                share.passwordDigest = passwordDigestFor(
                    share.sessionId, QString::fromLatin1(password.data(), password.size()));
            if (kind < folderShareKinds) {
                share.root = std::make_shared<ShareRoot>(f->shareRoot,
                    kind & 2 ? ShareRoot::Lookup::CheckedWalk : ShareRoot::Lookup::KernelFirst);
            } else {
                share.files = {{QStringLiteral("a.txt"), f->sharedFiles[0]},
                    {QStringLiteral("b.txt"), f->sharedFiles[1]}};
            }
            f->shares.push_back(std::move(share));
        }
        return f;
    }();
    return *made;
}

// Descriptors open now, but for the inotify instance a share takes on its first listing and keeps
// for its life.
int openDescriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    FUZZ_CHECK(fds);
    int count = 0;
    while (const dirent *entry = readdir(fds)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string_view(target, size_t(length)) == "anon_inode:inotify")
            continue;
        ++count;
    }
    closedir(fds);
    return count;
}

bool headerIsSendable(const HttpHeader &header)
{
    const auto safe = [](std::string_view text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    };
    return !header.name.empty() && safe(header.name) && safe(header.value);
}

void checkFileBody(const HttpFileBody &body, const HostShare &share)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(body.file.descriptor());
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    FUZZ_CHECK(length > 0);
    const QString path = QString::fromUtf8(target, length);
    if (share.isFolderShare())
        FUZZ_CHECK(path.startsWith(fixture().shareRoot + '/'));
    else
        FUZZ_CHECK(fixture().sharedFiles.contains(path));
    FUZZ_CHECK(body.offset + body.length <= body.file.size());
    std::string bytes(body.length, '\0');
    FUZZ_CHECK(pread(body.file.descriptor(), bytes.data(), bytes.size(), off_t(body.offset))
        == ssize_t(bytes.size()));
    FUZZ_CHECK(bytes.find(outsideMarker) == std::string::npos);
}

void checkText(std::string_view text)
{
    FUZZ_CHECK(text.find(outsideMarker) == std::string_view::npos);
    FUZZ_CHECK(text.find("outside.txt") == std::string_view::npos);
    FUZZ_CHECK(text.find("sibling.txt") == std::string_view::npos);
}

void checkResponse(const HttpResponse &response, const HostShare &share, const HttpRequest &request)
{
    FUZZ_CHECK(response.status >= 200 && response.status < 600);
    // Only a malformed unlock form is answered 500 (a fault anywhere else).
    if (response.status == 500)
        FUZZ_CHECK(request.method == "POST" && request.path().ends_with("/login"));
    for (const HttpHeader &header : response.headers)
        FUZZ_CHECK(headerIsSendable(header));
    if (const auto *file = std::get_if<HttpFileBody>(&response.body))
        checkFileBody(*file, share);
    else if (const auto *text = std::get_if<std::string>(&response.body))
        checkText(*text);
    else if (const auto *shared = std::get_if<HttpSharedBody>(&response.body))
        checkText(*shared->text);
    else
        // The page's heartbeat (HEAD) is answered as a stream so that no length is announced.
        FUZZ_CHECK(request.method == "HEAD");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    Fixture &f = fixture();
    HostShare &share = f.shares[data[0] % f.shares.size()];
    const bool active = (data[0] & 0x80) == 0;
    const auto request = serverRequestFrom(fuzzBytes(data + 1, size - 1));
    if (!request)
        return 0;
    // Each input starts with no failed unlock on record.
    share.loginThrottle = std::make_shared<LoginThrottle>();
    const int descriptorsBefore = openDescriptors();
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        auto response = routeHostRequestAtOnce(share, *request, active, now);
        if (!response)
            response = routeHostRequest(share, *request, active, now);
        checkResponse(*response, share, *request);
    }
    FUZZ_CHECK(openDescriptors() == descriptorsBefore);
    return 0;
}
