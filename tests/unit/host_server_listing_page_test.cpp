/*
 * Checks the listing page as text, from the small formatting and escaping functions up to the
 * whole page. Entries are made in memory and passed through render, which adds a fixed session and
 * share name; the result is then searched for exact markup. Because that markup is compared letter
 * by letter, a change to the page template usually needs a matching change here. Nothing is read
 * from disk.
 */
#include "services/lan/host_server_listing_page.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace {

// Letters, digits, hyphen and underscore need no escaping, so the id stands unchanged in the
// expected download prefix.
const QString sessionId = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde");

BrowserEntry file(std::string name, std::uint64_t size = 0, std::int64_t modified = 0)
{
    return {std::move(name), false, size, modified};
}

// The size of 4096 must not reach the page: a folder row shows the word Folder where a file row
// shows its size.
BrowserEntry folder(std::string name)
{
    return {std::move(name), true, 4096, 0};
}

// The share name holds angle brackets so that the top-level heading has something to escape.
// Inside a sub-folder the heading is the last part of the path instead.
std::string render(QStringList relativePath, std::vector<BrowserEntry> entries)
{
    return renderBrowser(
        {sessionId, QStringLiteral("Holiday <2024>"), std::move(relativePath), std::move(entries)});
}

bool contains(const std::string &page, std::string_view part)
{
    return page.find(part) != std::string::npos;
}

std::vector<std::string> names(const std::vector<BrowserEntry> &entries)
{
    std::vector<std::string> result;
    for (const BrowserEntry &entry : entries)
        result.push_back(entry.name);
    return result;
}

TEST(BrowserListing, FormatBytesThresholds)
{
    // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, so they read 1024.0
    // KB, not 1.0 MB. GB is the largest unit, so the biggest 64-bit value, just under 2^64,
    // divided by 2^30 rounds to 17179869184.0 GB.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.3 KB"}, // exactly 1.25: halves round up, as in the page script
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {20 * 1048576 + 104858, "20.1 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {std::uint64_t(5) * 1073741824 + 536870912, "5.5 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

TEST(BrowserListing, SortsFoldersFirstThenByLowerCaseName)
{
    struct Case
    {
        const char *name;
        std::vector<BrowserEntry> entries;
        std::vector<std::string> sorted;
    };
    // Names are compared by character code after lower-casing. So 10.txt comes before 9.txt, the
    // underscore before any letter, and ä (E4) before é (E9), both after z. Names equal in lower
    // case fall back to their original spelling, which puts README before readme whatever order
    // they came in.
    const Case cases[] = {
        {"MixedCase", {folder("b"), file("c.txt"), folder("A"), file("B.txt")},
            {"A", "b", "B.txt", "c.txt"}},
        {"CodeOrderNotLocale",
            {file("_x"), file("Zeta"), file("10.txt"), file("9.txt"), file("alpha")},
            {"10.txt", "9.txt", "_x", "alpha", "Zeta"}},
        {"NonAsciiLowerCased", {file("Éclair"), file("eclair"), file("zebra"), file("Ärger")},
            {"eclair", "zebra", "Ärger", "Éclair"}},
        {"SameNameButCaseIsStable", {file("readme"), file("README")}, {"README", "readme"}},
    };
    for (const Case &c : cases) {
        // Sorting works in place, so each constant case is copied first.
        std::vector<BrowserEntry> entries = c.entries;
        sortBrowserEntries(entries);
        EXPECT_EQ(names(entries), c.sorted) << c.name;
    }
}

TEST(BrowserListing, QueryComponentEncoding)
{
    // A space becomes a plus, so a real plus has to become %2B or it would be read back as a
    // space. The slash is escaped as well, which keeps a whole path in one value, and other
    // characters are escaped byte by byte in UTF-8: é gives %C3%A9.
    const std::pair<std::string, std::string> cases[] = {
        {"plain-Name_1.txt", "plain-Name_1.txt"},
        {"keep!~*'()", "keep!~*'()"},
        {"two words", "two+words"},
        {"a+b&c=d#e%f?g", "a%2Bb%26c%3Dd%23e%25f%3Fg"},
        {"docs/a.txt", "docs%2Fa.txt"},
        {"<\">", "%3C%22%3E"},
        {"Café", "Caf%C3%A9"},
        {"日本", "%E6%97%A5%E6%9C%AC"},
    };
    for (const auto &[text, encoded] : cases) {
        // The function appends to what is already there, so every case starts with a new string.
        std::string out;
        appendQueryComponent(out, text);
        EXPECT_EQ(out, encoded) << text;
    }
}

TEST(BrowserListing, HtmlEscaping)
{
    std::string text;
    // A double quote may stay as it is between tags, but inside a quoted attribute it would end
    // the value, so only the attribute form turns it into an entity.
    appendHtmlText(text, "a<b>&\"c\"");
    EXPECT_EQ(text, "a&lt;b&gt;&amp;\"c\"");
    std::string attribute;
    appendHtmlAttribute(attribute, "a<b>&\"c\"");
    EXPECT_EQ(attribute, "a&lt;b&gt;&amp;&quot;c&quot;");
}

TEST(BrowserListing, ModificationTimeIsLocalAndZeroPadded)
{
    // In UTC these are the epoch, 2024-01-01 01:01:01, the leap day 2000-02-29 and the last second
    // of 2099. The expected text comes from QDateTime in the machine's own time zone, so the test
    // does not depend on where it runs.
    for (const std::int64_t secs : {std::int64_t(0), std::int64_t(1704067200 + 3661),
             std::int64_t(951782400), std::int64_t(4102444799)}) {
        const QString expected
            = QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        EXPECT_EQ(formatModified(secs), expected.toStdString()) << secs;
    }
}

// A file's row is its name and detail line; the page script builds its controls, and its URL
// from the prefix the selection bar carries.
TEST(BrowserListing, FileRowCarriesEscapedNameDetailsAndTheFolderItsUrlPrefix)
{
    const std::int64_t modified = 1700000000;
    // Joins the characters that HTML or a URL treats specially with non-ASCII letters and a
    // carriage return. The last must become a character reference, since an HTML parser turns a
    // raw one into a line feed.
    const std::string name = "Q&A <draft> \"v2\" #1 + Ünïcode\r.txt";
    const std::string page = render(
        {QStringLiteral("Docs & more"), QStringLiteral("été")}, {file(name, 1536, modified)});

    // The folder names are joined by an escaped slash and followed by one more, so a file's URL is
    // this prefix plus its own escaped name.
    const std::string prefix
        = "./" + sessionId.toStdString() + "/download?path=Docs+%26+more%2F%C3%A9t%C3%A9%2F";
    const std::string textName = "Q&amp;A &lt;draft&gt; \"v2\" #1 + Ünïcode&#13;.txt";
    EXPECT_TRUE(contains(page, "<div class=\"selection-bar\" data-download=\"" + prefix + "\">"))
        << page;
    // The row holds the size twice, as the exact 1536 for the script and as 1.5 KB for the reader.
    // The time goes through formatModified so that the expected row fits the local time zone.
    EXPECT_TRUE(contains(page,
        "<div class=\"entry file\" data-size=\"1536\"><b>" + textName + "</b><small>1.5 KB · "
            + formatModified(modified) + "</small></div>"))
        << page;
    EXPECT_FALSE(contains(page, "<draft>"));
    EXPECT_TRUE(contains(page, "<title>été · Tavilo Share</title>"));
    EXPECT_TRUE(contains(page, "<h1>été</h1>"));
}

TEST(BrowserListing, ParentLinkAtEachDepth)
{
    struct Case
    {
        QStringList relativePath;
        const char *parentLink;
    };
    // The link leads to the path without its last name: a b, c, d# gives a+b%2Fc. With one name
    // left to drop, the path is empty, which means the top level. A null link marks the top level
    // itself, where there must be none.
    const Case cases[] = {
        {{}, nullptr},
        {{"a b"}, "<a class=\"entry parent\" href=\"?path=\">"},
        {{"a b", "c"}, "<a class=\"entry parent\" href=\"?path=a+b\">"},
        {{"a b", "c", "d#"}, "<a class=\"entry parent\" href=\"?path=a+b%2Fc\">"},
    };
    for (const Case &c : cases) {
        const std::string page = render(c.relativePath, {folder("sub")});
        if (c.parentLink) {
            EXPECT_TRUE(contains(page, c.parentLink)) << c.relativePath.join('/').toStdString();
            EXPECT_TRUE(contains(page, "<b>Parent folder</b>"));
        } else {
            EXPECT_FALSE(contains(page, "Parent folder"));
            EXPECT_TRUE(contains(page, "<h1>Holiday &lt;2024&gt;</h1>"));
        }
    }
}

TEST(BrowserListing, FolderRowsLinkToTheirPath)
{
    // One name is escaped in two ways: in the link it is joined to its folder and encoded for a
    // query, in the label it is encoded as HTML.
    const std::string page = render({QStringLiteral("a")}, {folder("B & <C>")});
    EXPECT_TRUE(contains(page,
        "<a class=\"entry folder\" href=\"?path=a%2FB+%26+%3CC%3E\"><svg class=\"icon\" "
        "aria-hidden=\"true\"><use href=\"#icon-folder\"/></svg><b>B &amp; "
        "&lt;C&gt;</b><small>Folder</"
        "small></a><br>"))
        << page;
}

TEST(BrowserListing, SelectionBarAndEmptyNotice)
{
    struct Case
    {
        const char *name;
        QStringList relativePath;
        std::vector<BrowserEntry> entries;
        bool selectionBar;
        bool emptyNotice;
    };
    // The selection bar depends on there being at least one file, the notice on there being no
    // entries at all, so a folder holding only sub-folders shows neither. The parent link follows
    // the depth alone.
    const Case cases[] = {
        {"EmptyTopLevel", {}, {}, false, true},
        {"EmptySubFolder", {"x"}, {}, false, true},
        {"OnlySubFolders", {}, {folder("a"), folder("b")}, false, false},
        {"OneFile", {}, {folder("a"), file("f")}, true, false},
    };
    for (const Case &c : cases) {
        const std::string page = render(c.relativePath, c.entries);
        EXPECT_EQ(contains(page, "id=\"select-all\""), c.selectionBar) << c.name;
        EXPECT_EQ(contains(page, "id=\"download-selected\" disabled>Download selected</button>"),
            c.selectionBar)
            << c.name;
        EXPECT_EQ(contains(page, "<p class=\"empty\">This folder is empty.</p>"), c.emptyNotice)
            << c.name;
        EXPECT_EQ(contains(page, "class=\"entry parent\""), !c.relativePath.isEmpty()) << c.name;
    }
}

TEST(BrowserListing, PageHasItsPartsInOrder)
{
    // A sub-folder with one folder and one file makes the selection bar, the parent link and both
    // kinds of row appear.
    const std::string page = render({QStringLiteral("sub")}, {folder("d"), file("f.txt")});
    const std::string_view parts[] = {
        "<!DOCTYPE html>",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>sub · Tavilo Share</title>",
        "<style>",
        "@media (prefers-color-scheme: dark)",
        "</style>",
        "<span class=\"badge\">TAVILO SHARE · READ ONLY</span>",
        "<h1>sub</h1>",
        "<main id=\"content\">",
        "<div class=\"selection-bar\" data-download=\"./",
        "class=\"entry parent\"",
        "class=\"entry folder\"",
        "class=\"entry file\"",
        "<p class=\"notice\">Files remain on the host device. This page can browse and download "
        "only.</p>",
        "</main>",
        "<script>",
        "const RANGE_BYTES = 8388608;",
        "</script>",
        "</html>",
    };
    std::size_t from = 0;
    // Each search starts where the last match ended, so a part that is present but too early
    // counts as missing. The assertion has to stop the test there: adding a length to npos would
    // wrap round and start the next search near the top.
    for (const std::string_view part : parts) {
        const std::size_t at = page.find(part, from);
        ASSERT_NE(at, std::string::npos) << part;
        from = at + part.size();
    }
    EXPECT_FALSE(contains(page, "<!--@")) << "a template marker was left in the page";
}

} // namespace
