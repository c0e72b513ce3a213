#include "services/lan/host_server_access.h"
#include "services/lan/host_server_router.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr qint64 nowMsecs = 1000;

void writeFile(const QString &path, const QByteArray &content)
{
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

std::string download(const std::string &encodedPath)
{
    return "/s/sid/download?path=" + encodedPath;
}

// <root>: top.txt and a folder docs; the share's session id is "sid".
class ImmediateRouteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        const QDir root(m_root.path());
        ASSERT_TRUE(root.mkpath("docs"));
        writeFile(root.filePath("top.txt"), "top file");

        m_share.sessionId = "sid";
        m_share.displayName = "Shared";
        m_share.root = std::make_shared<ShareRoot>(QDir(m_root.path()).canonicalPath());
        m_share.expiresAtMsecs = nowMsecs * 2;
    }

    std::optional<HttpResponse> atOnce(
        const HttpRequest &request, bool active = true, qint64 now = nowMsecs) const
    {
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
        EXPECT_EQ(std::get<std::string>(quick->body), std::get<std::string>(full.body)) << c.what;
    }
}

// Opening a file or a folder may wait on the file system for ever; none is opened here.
TEST_F(ImmediateRouteTest, LeavesThePageAndDownloadsToTheFullRoute)
{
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

TEST_F(ImmediateRouteTest, APasswordShareUnlocksAtOnceAndServesOnlyWithTheAccessCookie)
{
    m_share.passwordDigest = passwordDigestFor("sid", "pw");
    m_share.accessToken = "token";
    const std::string cookie = std::string(accessCookieName) + "=";
    const std::optional<HttpResponse> unlock = atOnce(request(download("top.txt")));
    ASSERT_TRUE(unlock);
    EXPECT_EQ(unlock->status, 200);
    EXPECT_NE(std::get<std::string>(unlock->body).find("name=\"password\""), std::string::npos);
    const std::optional<HttpResponse> wrong
        = atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "wrong"}}));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 200);
    EXPECT_FALSE(atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "token"}})));

    HttpRequest login = request("/s/sid/login", "POST");
    login.body = "password=pw";
    const std::optional<HttpResponse> unlocked = atOnce(login);
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(unlocked->status, 303);
}

} // namespace
