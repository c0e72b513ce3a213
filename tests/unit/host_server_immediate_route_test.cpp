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

// What the client would get: status, headers in order, and the file slice.
struct Answer
{
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t fileSize = 0;

    explicit Answer(const HttpResponse &response)
        : status(response.status)
    {
        for (const HttpHeader &h : response.headers)
            headers.emplace_back(h.name, h.value);
        const auto *file = std::get_if<HttpFileBody>(&response.body);
        EXPECT_NE(file, nullptr);
        if (file) {
            offset = file->offset;
            length = file->length;
            fileSize = file->file.size();
        }
    }
    friend bool operator==(const Answer &, const Answer &) = default;
};

// <root>: top.txt, docs/a b.txt, 日本語.txt, a link to top.txt, a link to a folder outside and a
// sub-folder; the share's session id is "sid".
class ImmediateRouteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid() && m_outside.isValid());
        const QDir root(m_root.path());
        ASSERT_TRUE(root.mkpath("docs"));
        writeFile(root.filePath("top.txt"), "top file");
        writeFile(root.filePath("docs/a b.txt"), "hello");
        writeFile(root.filePath("日本語.txt"), "nihongo");
        writeFile(m_outside.filePath("secret.txt"), "outside secret");
        ASSERT_TRUE(QFile::link(root.filePath("top.txt"), root.filePath("inside-link.txt")));
        ASSERT_TRUE(QFile::link(m_outside.path(), root.filePath("escape")));

        m_share.sessionId = "sid";
        m_share.downloadPath = "/s/sid/download";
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
    QTemporaryDir m_outside;
    HostShare m_share;
};

// First worked out, then remembered: either way the answer is the full route's own.
TEST_F(ImmediateRouteTest, AnswersDownloadsAtOnceExactlyAsTheFullRouteDoes)
{
    const HttpRequest requests[] = {
        request(download("top.txt")),
        request(download("docs%2Fa+b.txt")),
        request(download("%E6%97%A5%E6%9C%AC%E8%AA%9E.txt")),
        request(download("top.txt"), "HEAD"),
        request(download("top.txt"), "GET", {{"Range", "bytes=2-4"}}),
        request(download("top.txt") + "&path=docs/a%20b.txt"),
    };
    for (const HttpRequest &r : requests) {
        const Answer full(routeHostRequest(m_share, r, true, nowMsecs));
        ASSERT_TRUE(full.status == 200 || full.status == 206) << r.target;
        for (int round = 0; round < 2; ++round) {
            const std::optional<HttpResponse> quick = atOnce(r);
            ASSERT_TRUE(quick) << r.target << " round " << round;
            EXPECT_EQ(Answer(*quick), full) << r.target << " round " << round;
        }
    }
}

TEST_F(ImmediateRouteTest, LeavesEverythingElseToTheFullRoute)
{
    struct Case
    {
        const char *what;
        HttpRequest request;
        bool active = true;
        qint64 now = nowMsecs;
    };
    const Case cases[] = {
        {"a link, even one inside", request(download("inside-link.txt"))},
        {"a link to the outside", request(download("escape%2Fsecret.txt"))},
        {"a missing file", request(download("missing.txt"))},
        {"a folder", request(download("docs"))},
        {"an undecodable path", request(download("%zz"))},
        {"a path that climbs", request(download("..%2Ftop.txt"))},
        {"an unusable range", request(download("top.txt"), "GET", {{"Range", "bytes=5-1"}})},
        {"another session", request("/s/other/download?path=top.txt")},
        {"another spelling of the route", request("/s/%73id/download?path=top.txt")},
        {"the share's page", request("/s/sid?path=docs")},
        {"a post", request(download("top.txt"), "POST")},
        {"a stopped share", request(download("top.txt")), false},
        {"an expired share", request(download("top.txt")), true, nowMsecs * 3},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(atOnce(c.request, c.active, c.now)) << c.what;
}

TEST_F(ImmediateRouteTest, APasswordShareAnswersAtOnceOnlyWithTheAccessCookie)
{
    m_share.passwordDigest = passwordDigestFor("sid", "pw");
    m_share.accessToken = "token";
    const std::string cookie = std::string(accessCookieName) + "=";
    EXPECT_FALSE(atOnce(request(download("top.txt"))));
    EXPECT_FALSE(atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "wrong"}})));
    EXPECT_TRUE(atOnce(request(download("top.txt"), "GET", {{"Cookie", cookie + "token"}})));
}

// A remembered target saves parsing, never the checks: the file is opened anew each time.
TEST_F(ImmediateRouteTest, ARememberedDownloadFollowsWhatNowLiesAtItsPath)
{
    const QDir root(m_root.path());
    const HttpRequest top = request(download("top.txt"));
    ASSERT_TRUE(atOnce(top));

    ASSERT_TRUE(QFile::remove(root.filePath("top.txt")));
    ASSERT_TRUE(QFile::link(m_outside.filePath("secret.txt"), root.filePath("top.txt")));
    EXPECT_FALSE(atOnce(top));
    EXPECT_EQ(routeHostRequest(m_share, top, true, nowMsecs).status, 400);

    ASSERT_TRUE(QFile::remove(root.filePath("top.txt")));
    EXPECT_FALSE(atOnce(top));
    writeFile(root.filePath("top.txt"), "a longer top file");
    const std::optional<HttpResponse> rewritten = atOnce(top);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(Answer(*rewritten).length, 17u);
}

TEST(KnownDownloads, ForgetsWhenFullAndKeepsNoLongTargets)
{
    KnownDownloads known;
    const auto target = [](int i) { return "/s/sid/download?path=" + std::to_string(i); };
    for (int i = 0; i < 1024; ++i)
        known.remember(target(i), {std::to_string(i), {}});
    ASSERT_TRUE(known.find(target(0)));
    EXPECT_EQ(known.find(target(1023))->relativePath, "1023");
    known.remember(target(1024), {"1024", {}});
    EXPECT_FALSE(known.find(target(0)));
    EXPECT_TRUE(known.find(target(1024)));

    const std::string longTarget = "/s/sid/download?path=" + std::string(2048, 'a');
    known.remember(longTarget, {"a", {}});
    EXPECT_FALSE(known.find(longTarget));
}

} // namespace
