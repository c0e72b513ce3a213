/*
 * Sends listing requests straight to the router and checks status, headers and the kind of body
 * that comes back. Each test gets a new temporary tree with a folder share over it, and a share of
 * single files can be derived from that one. Answers are reduced to page text and then to the
 * names in its file rows. The clock is a constant, so the share cannot expire while a test runs.
 */
#include "services/lan/host_server_router.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr qint64 nowMsecs = 1000;

// Opening for writing empties an existing file, so a second call with the same path replaces its
// content.
void writeFile(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// The target is passed on raw, with its percent escapes, so decoding is part of what is tested.
HttpResponse get(const HostShare &share, const std::string &target, std::string method = "GET")
{
    HttpRequest request;
    request.method = std::move(method);
    request.target = target;
    return routeHostRequest(share, request, true, nowMsecs);
}

// Text can arrive as a shared page or as a plain string. A streamed body is neither and makes
// std::get throw, so HEAD answers must not be passed here.
std::string bodyOf(const HttpResponse &response)
{
    if (const auto *shared = std::get_if<HttpSharedBody>(&response.body))
        return *shared->text;
    return std::get<std::string>(response.body);
}

// File names in the page's rows, in order.
std::vector<std::string> listedNames(const std::string &page)
{
    std::vector<std::string> names;
    const std::string marker = "<div class=\"entry file\"";
    // Going on from one character past the last marker finds the next row; the loop ends when none
    // is left.
    for (std::size_t at = page.find(marker); at != std::string::npos;
         at = page.find(marker, at + 1)) {
        // The 3 skips the opening tag itself. The name stays HTML-escaped, as it stands in the
        // page.
        const std::size_t begin = page.find("<b>", at) + 3;
        names.push_back(page.substr(begin, page.find("</b>", begin) - begin));
    }
    return names;
}

// The tree has a file at the top, a file and an empty folder inside docs, and two links: one to a
// file in the share and one to a folder outside it. SetUp runs before every test, so files changed
// by one test do not reach the next.
class ListingRouteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid() && m_outside.isValid());
        const QDir root(m_root.path());
        ASSERT_TRUE(root.mkpath("docs/deeper"));
        writeFile(root.filePath("docs/a b.txt"), "hello");
        writeFile(root.filePath("top.txt"));
        writeFile(m_outside.filePath("secret.txt"));
        ASSERT_TRUE(QFile::link(root.filePath("top.txt"), root.filePath("inside-link.txt")));
        ASSERT_TRUE(QFile::link(m_outside.path(), root.filePath("escape")));

        m_folderShare.sessionId = "sid";
        m_folderShare.displayName = "Shared";
        // The path is resolved first, in case the temporary folder itself lies behind a link.
        m_folderShare.root = std::make_shared<ShareRoot>(QDir(m_root.path()).canonicalPath());
        // The share ends at 2000 while requests are made at 1000, so it is open in every test.
        m_folderShare.expiresAtMsecs = nowMsecs * 2;
    }

    // Copies the folder share and swaps its root for a list of display names with paths. Two names
    // lead to the same file on disk, and gone.txt leads to none.
    HostShare fileShare() const
    {
        HostShare share = m_folderShare;
        share.root.reset();
        share.displayName = "3 selected files";
        const QDir root(m_root.path());
        share.files
            = {{"top.txt", root.filePath("top.txt")}, {"Zebra.txt", root.filePath("docs/a b.txt")},
                {"apple (2).txt", root.filePath("docs/a b.txt")},
                {"gone.txt", root.filePath("gone.txt")}};
        return share;
    }

    QTemporaryDir m_root;
    QTemporaryDir m_outside;
    HostShare m_folderShare;
};

TEST_F(ListingRouteTest, FolderPagesAnswerWithTheirEntries)
{
    const HttpResponse top = get(m_folderShare, "/s/sid");
    ASSERT_EQ(top.status, 200);
    EXPECT_EQ(top.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(top.header("Cache-Control"), "no-store");
    const std::string page = bodyOf(top);
    EXPECT_NE(page.find("<h1>Shared</h1>"), std::string::npos);
    EXPECT_NE(page.find("href=\"?path=docs\""), std::string::npos);
    // Links are never listed, wherever they lead.
    EXPECT_EQ(listedNames(page), std::vector<std::string> {"top.txt"});
    EXPECT_EQ(page.find("escape"), std::string::npos);
    EXPECT_EQ(page.find("inside-link"), std::string::npos);

    const std::string docs = bodyOf(get(m_folderShare, "/s/sid?path=docs"));
    EXPECT_NE(docs.find("<h1>docs</h1>"), std::string::npos);
    EXPECT_NE(docs.find("data-download=\"./sid/download?path=docs%2F\""), std::string::npos);
    EXPECT_EQ(listedNames(docs), std::vector<std::string> {"a b.txt"});
    EXPECT_NE(docs.find("href=\"?path=docs%2Fdeeper\""), std::string::npos);
    // An escaped backslash separates names just as a slash does, so both spellings must give the
    // same page down to the last character.
    EXPECT_EQ(bodyOf(get(m_folderShare, "/s/sid?path=docs%5Cdeeper")),
        bodyOf(get(m_folderShare, "/s/sid?path=docs%2Fdeeper")));
}

// The page's heartbeat asks every two seconds: a HEAD only looks for the folder.
TEST_F(ListingRouteTest, HeadAnswersWithoutRenderingThePage)
{
    const HttpResponse head = get(m_folderShare, "/s/sid?path=docs", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
    // A page would come back as shared text; the stream alternative shows that none was rendered.
    EXPECT_TRUE(std::holds_alternative<HttpStreamBody>(head.body));
    EXPECT_EQ(get(m_folderShare, "/s/sid?path=missing", "HEAD").status, 404);
    EXPECT_EQ(get(fileShare(), "/s/sid", "HEAD").status, 200);
}

// Guests reading an unchanged folder share one rendered page; any change shows at once.
TEST_F(ListingRouteTest, AnUnchangedFolderSharesItsPageAndAChangedOneIsRenderedAnew)
{
    // Returns the pointer to the page and not its text, so the comparisons below ask whether it is
    // the very same page, not one that merely reads alike.
    const auto pageOf = [&](const char *target) {
        return std::get<HttpSharedBody>(get(m_folderShare, target).body).text;
    };
    const auto first = pageOf("/s/sid?path=docs");
    EXPECT_EQ(pageOf("/s/sid?path=docs"), first);
    // Asking for another folder in between must not push out the page kept for docs.
    EXPECT_NE(pageOf("/s/sid"), first);
    EXPECT_EQ(pageOf("/s/sid?path=docs"), first);

    // A file that grows changes no folder time, but its row.
    writeFile(QDir(m_root.path()).filePath("docs/a b.txt"), "hello again");
    const auto grown = pageOf("/s/sid?path=docs");
    EXPECT_NE(grown, first);
    EXPECT_NE(grown->find("data-size=\"11\""), std::string::npos);
    writeFile(QDir(m_root.path()).filePath("docs/new.txt"));
    EXPECT_NE(pageOf("/s/sid?path=docs")->find("<b>new.txt</b>"), std::string::npos);
}

TEST_F(ListingRouteTest, BadPathsAreRefused)
{
    // A well-formed path that leads to no folder gives 404, whether nothing is there or a file is.
    // A path that breaks the rules gives 400: a step upwards, a leading, doubled or trailing
    // slash, a drive letter or a broken escape. So does escape, which is well formed but is a link
    // out of the share.
    const std::pair<const char *, int> cases[] = {
        {"/s/sid?path=missing", 404},
        {"/s/sid?path=top.txt", 404},
        {"/s/sid?path=escape", 400},
        {"/s/sid?path=docs%2F..%2F..", 400},
        {"/s/sid?path=%2Fetc", 400},
        {"/s/sid?path=C%3A%5Cdocs", 400},
        {"/s/sid?path=docs%2F%2Fdeeper", 400},
        {"/s/sid?path=docs%2F", 400},
        {"/s/sid?path=%ZZ", 400},
    };
    for (const auto &[target, status] : cases)
        EXPECT_EQ(get(m_folderShare, target).status, status) << target;
}

TEST_F(ListingRouteTest, FileShareListsDisplayNamesAndHasOnlyItsTopLevel)
{
    const HostShare share = fileShare();
    const HttpResponse response = get(share, "/s/sid");
    ASSERT_EQ(response.status, 200);
    const std::string page = bodyOf(response);
    // Display names are sorted without regard to case, so Zebra.txt comes last although a capital
    // Z has a lower code than the small letters. gone.txt keeps its row without a file behind it.
    EXPECT_EQ(listedNames(page),
        (std::vector<std::string> {"apple (2).txt", "gone.txt", "top.txt", "Zebra.txt"}));
    EXPECT_NE(page.find("<h1>3 selected files</h1>"), std::string::npos);
    // The 5 bytes are those of hello, found through a display name that differs from the file's
    // own.
    EXPECT_NE(page.find("data-size=\"5\""), std::string::npos);
    EXPECT_EQ(page.find("class=\"entry parent\""), std::string::npos);

    // An empty path means the top level. Any other is refused with 400, even the name of a listed
    // file, because such a share has no folders to enter.
    EXPECT_EQ(get(share, "/s/sid?path=").status, 200);
    EXPECT_EQ(get(share, "/s/sid?path=top.txt").status, 400);
    EXPECT_EQ(get(share, "/s/sid?path=docs").status, 400);
}

} // namespace
