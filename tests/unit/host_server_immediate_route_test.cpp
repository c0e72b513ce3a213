/*
 * Compares two ways of answering a request: a quick one that uses only what is in memory, and the
 * full one that may open files. The quick one returns either a complete response or nothing, and
 * nothing means that the full route has to answer. The two are linked: a small file read by the
 * full route is kept for a moment, and the quick route can then serve it. Wherever both answer,
 * they must agree. Access rules come before kept content, so a password share still asks for its
 * password.
 */
#include "services/lan/host_server_access.h"
#include "services/lan/host_server_router.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Stands in for the time of a request and is compared with the share's expiry. The file cache does
// not use it, but follows the real clock.
constexpr qint64 nowMsecs = 1000;

void writeFile(const QString &path, const QByteArray &content)
{
    // Removing the old file first means a new file is created under the name, instead of the old
    // one being overwritten in place.
    QFile::remove(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

HttpRequest request(const std::string &target, const std::string &method = "GET",
    std::vector<HttpHeader> headers = {})
{
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = std::move(headers);
    return request;
}

// The path must already be percent-encoded, so a slash is written as %2F.
std::string download(const std::string &encodedPath)
{
    return "/s/sid/download?path=" + encodedPath;
}

// <root>: top.txt and a folder docs with large.bin, one byte too large to be kept in memory;
// the share's session id is "sid".
class ImmediateRouteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        const QDir root(m_root.path());
        ASSERT_TRUE(root.mkpath("docs"));
        writeFile(root.filePath("top.txt"), "top file");
        writeFile(root.filePath("docs/large.bin"),
            QByteArray(qsizetype(SmallFileCache::maxFileBytes + 1), 'l'));

        m_share.sessionId = "sid";
        m_share.displayName = "Shared";
        // Links in the temporary path are resolved before the root is made from it.
        m_share.root = std::make_shared<ShareRoot>(QDir(m_root.path()).canonicalPath());
        // The share ends at 2000, so a request at 1000 is in time and the table's 3000 is too
        // late.
        m_share.expiresAtMsecs = nowMsecs * 2;
    }

    std::optional<HttpResponse> atOnce(
        const HttpRequest &request, bool active = true, qint64 now = nowMsecs) const
    {
        // An empty result is no refusal, but means that answering would need the full route.
        return routeHostRequestAtOnce(m_share, request, active, now);
    }

    QTemporaryDir m_root;
    HostShare m_share;
};

// Everything answered from memory is answered at once, and exactly as the full route does.
TEST_F(ImmediateRouteTest, AnswersFromMemoryExactlyAsTheFullRouteDoes)
{
    struct Case
    {
        const char *what;
        HttpRequest request;
        int status;
        bool active = true;
        qint64 now = nowMsecs;
    };
    const Case cases[] = {
        {"another session", request("/s/other/download?path=top.txt"), 404},
        {"an unknown route", request("/favicon.ico"), 404},
        {"a post", request(download("top.txt"), "POST"), 405},
        {"a stopped share", request(download("top.txt")), 410, false},
        {"an expired share", request("/s/sid"), 410, true, nowMsecs * 3},
    };
    for (const Case &c : cases) {
        const std::optional<HttpResponse> quick = atOnce(c.request, c.active, c.now);
        ASSERT_TRUE(quick) << c.what;
        const HttpResponse full = routeHostRequest(m_share, c.request, c.active, c.now);
        EXPECT_EQ(quick->status, c.status) << c.what;
        EXPECT_EQ(quick->status, full.status) << c.what;
        EXPECT_EQ(quick->headers.size(), full.headers.size()) << c.what;
        // Taking the body as a string throws if it is a file, so this also checks that both
        // answers are plain text.
        EXPECT_EQ(std::get<std::string>(quick->body), std::get<std::string>(full.body)) << c.what;
    }
}

// Opening a file or a folder may wait on the file system for ever; none is opened here.
TEST_F(ImmediateRouteTest, LeavesThePageAndDownloadsToTheFullRoute)
{
    // Even requests that will end in an error, such as the missing file and the invalid %zz, are
    // left to the full route. %73 is an encoded "s", so that session id is "sid" and must not be
    // answered as unknown.
    const HttpRequest requests[] = {
        request(download("top.txt")),
        request(download("top.txt"), "HEAD"),
        request(download("missing.txt")),
        request(download("%zz")),
        request("/s/%73id/download?path=top.txt"),
        request("/s/sid"),
        request("/s/sid?path=docs", "HEAD"),
    };
    for (const HttpRequest &r : requests)
        EXPECT_FALSE(atOnce(r)) << r.method << " " << r.target;
}

// Once a handler has read a small file, its downloads are answered from memory, exactly as the
// full route answers them, ranges and validators included, for a moment; a large file never is.
TEST_F(ImmediateRouteTest, AnswersDownloadsOfSmallFilesJustReadFromMemory)
{
    // This read puts top.txt in memory, and the quick answers below depend on it.
    const HttpResponse first
        = routeHostRequest(m_share, request(download("top.txt")), true, nowMsecs);
    ASSERT_EQ(first.status, 200);
    const std::string etag(*first.header("ETag"));
    // The content "top file" has 8 bytes, so bytes=4- gives "file". With If-Range, the range is
    // honoured only when the tag matches: the file's own tag gives a 206, and another tag gives
    // the whole file with 200.
    const HttpRequest requests[] = {
        request(download("top.txt")),
        request(download("top.txt"), "HEAD"),
        request(download("top.txt"), "GET", {{"Range", "bytes=4-"}}),
        request(download("top.txt"), "GET", {{"Range", "bytes=0-2"}, {"If-Range", etag}}),
        request(download("top.txt"), "GET", {{"Range", "bytes=0-2"}, {"If-Range", "\"other\""}}),
    };
    for (const HttpRequest &r : requests) {
        SCOPED_TRACE(r.method + " " + r.target
            + (r.headers.empty() ? std::string() : " " + r.headers.back().value));
        const std::optional<HttpResponse> quick = atOnce(r);
        ASSERT_TRUE(quick);
        const HttpResponse full = routeHostRequest(m_share, r, true, nowMsecs);
        EXPECT_EQ(quick->status, full.status);
        ASSERT_EQ(quick->headers.size(), full.headers.size());
        // Headers are compared by position, so their order has to agree as well.
        for (std::size_t i = 0; i < full.headers.size(); ++i) {
            EXPECT_EQ(quick->headers[i].name, full.headers[i].name);
            EXPECT_EQ(quick->headers[i].value, full.headers[i].value);
        }
        EXPECT_EQ(std::get<std::string>(quick->body), std::get<std::string>(full.body));
    }
    EXPECT_EQ(std::get<std::string>(atOnce(requests[2])->body), "file");
    EXPECT_EQ(atOnce(requests[3])->status, 206);
    EXPECT_EQ(atOnce(requests[4])->status, 200);
    // Refusals are the full route's to give.
    EXPECT_FALSE(atOnce(request(download("top.txt"), "GET", {{"Range", "bytes=99-"}})));

    const HttpResponse large
        = routeHostRequest(m_share, request(download("docs%2Flarge.bin")), true, nowMsecs);
    // One byte over the limit, the file is sent as a file body instead of a string, and it is not
    // kept for the next request.
    EXPECT_TRUE(std::holds_alternative<HttpFileBody>(large.body));
    EXPECT_FALSE(atOnce(request(download("docs%2Flarge.bin"))));
}

// A changed file is served changed once its moment in memory has passed.
TEST_F(ImmediateRouteTest, ReadsASmallFileAfreshOnceItsMomentInMemoryHasPassed)
{
    routeHostRequest(m_share, request(download("top.txt")), true, nowMsecs);
    ASSERT_TRUE(atOnce(request(download("top.txt"))));
    writeFile(QDir(m_root.path()).filePath("top.txt"), "changed");
    // Sleeps in real time, as the routes take no clock for the cache. The 50 milliseconds put the
    // next request clearly past the validity.
    std::this_thread::sleep_for(SmallFileCache::validity + std::chrono::milliseconds(50));
    EXPECT_FALSE(atOnce(request(download("top.txt"))));
    const HttpResponse full
        = routeHostRequest(m_share, request(download("top.txt")), true, nowMsecs);
    EXPECT_EQ(std::get<std::string>(full.body), "changed");
    const std::optional<HttpResponse> quick = atOnce(request(download("top.txt")));
    ASSERT_TRUE(quick);
    EXPECT_EQ(std::get<std::string>(quick->body), "changed");
}

TEST_F(ImmediateRouteTest, APasswordShareUnlocksAtOnceAndServesOnlyWithTheAccessCookie)
{
    // The digest depends on the session id as well as the password, so it must be made with the id
    // of this share.
    m_share.passwordDigest = passwordDigestFor("sid", "pw");
    m_share.accessToken = "token";
    const std::string cookie = std::string(accessCookieName) + "=";
    const std::optional<HttpResponse> unlock = atOnce(request(download("top.txt")));
    ASSERT_TRUE(unlock);
    // The password form is sent with 200, just as a file would be. The status alone cannot tell
    // them apart, so the body is searched for the password field.
    EXPECT_EQ(unlock->status, 200);
    EXPECT_NE(std::get<std::string>(unlock->body).find("name=\"password\""), std::string::npos);
    const std::optional<HttpResponse> wrong
        = atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "wrong"}}));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 200);
    // The right cookie passes the password check, but the file is not in memory yet, so the full
    // route must answer.
    EXPECT_FALSE(atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "token"}})));
    // A file kept in memory is no more open than the file itself.
    routeHostRequest(m_share, request(download("top.txt"), "GET", {{"Cookie", cookie + "token"}}),
        true, nowMsecs);
    ASSERT_TRUE(atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "token"}})));
    // The file is in memory by now, yet a request without the cookie gets the password form.
    EXPECT_EQ(atOnce(request(download("top.txt")))->status, 200);
    EXPECT_NE(std::get<std::string>(atOnce(request(download("top.txt")))->body).find("password"),
        std::string::npos);

    HttpRequest login = request("/s/sid/login", "POST");
    login.body = "password=pw";
    const std::optional<HttpResponse> unlocked = atOnce(login);
    ASSERT_TRUE(unlocked);
    // A correct password is answered with a redirect, not with a page, and needs no file to be
    // opened.
    EXPECT_EQ(unlocked->status, 303);
}

} // namespace
