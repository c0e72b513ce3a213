/*
 * Checks three pieces of a download response by table: reading the Range header against the file's
 * length, choosing the content type from the path, and building the Content-Disposition value. All
 * are called directly with plain values, so no server or file is needed. Reading a range has three
 * outcomes: a range, no range, or a MalformedRequestError.
 */
#include "services/lan/host_server_download.h"

#include <gtest/gtest.h>

namespace {

TEST(HostServerDownload, ParseRangeAcceptsOneClampedRange)
{
    struct Case
    {
        std::optional<std::string_view> header;
        std::uint64_t length;
        std::optional<ByteRange> expected;
    };
    // Both ends of a range are inclusive, and the end is clamped to the last byte: with length 10,
    // bytes=5-100 becomes 5 to 9. With length 0 even bytes=abc gives no range instead of an error,
    // as there is no byte to ask for.
    const Case cases[] = {
        {std::nullopt, 10, std::nullopt},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=abc", 0, std::nullopt},
        {"bytes=0-", 10, ByteRange {0, 9}},
        {"bytes=5-100", 10, ByteRange {5, 9}},
        {"bytes=9-9", 10, ByteRange {9, 9}},
        {"bytes=3-3", 10, ByteRange {3, 3}},
        {"  bytes=2-4\t", 10, ByteRange {2, 4}},
        {"bytes=8388608-16777215", 20971520, ByteRange {8388608, 16777215}},
        {"bytes=0-99999999999999999999", 10, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::string what(c.header.value_or("(none)"));
        // A header, a length above zero and no expected range together mean a refusal. Only the
        // last row is such a case: its end does not fit in 64 bits, and it is refused, not
        // clamped.
        if (!c.expected && c.header && c.length > 0) {
            EXPECT_THROW(parseRange(c.header, c.length), MalformedRequestError) << what;
            continue;
        }
        EXPECT_EQ(parseRange(c.header, c.length), c.expected) << what;
    }

    // With length 10 the last byte is 9, so a start of 10 is already past the end, and 4-2 runs
    // backwards. Suffix ranges, lists of ranges, inner spaces, signs and a capitalised unit are
    // errors too, not ignored headers.
    const std::string_view refused[] = {
        "bytes=10-",
        "bytes=4-2",
        "bytes=-5",
        "bytes=0-1,3-4",
        "Bytes=0-1",
        "bytes = 0-1",
        "bytes=0 -1",
        "bytes=+1-2",
        "items=0-1",
        "bytes=",
        "bytes=1",
        "bytes=x-1",
        "bytes=99999999999999999999-",
    };
    for (const std::string_view header : refused)
        EXPECT_THROW(parseRange(header, 10), MalformedRequestError) << header;
}

TEST(HostServerDownload, ContentTypeByExtension)
{
    // Case does not matter, and only the last component's last extension counts: archive.tar.gz is
    // judged by gz, and dir.txt/file has none. A bare "txt" still counts as text.
    const std::pair<const char *, const char *> cases[] = {
        {"/s/index.html", "text/html; charset=utf-8"},
        {"/s/PAGE.HTM", "text/html; charset=utf-8"},
        {"/s/notes.txt", "text/plain; charset=utf-8"},
        {"/s/README.md", "text/plain; charset=utf-8"},
        {"/s/app.log", "text/plain; charset=utf-8"},
        {"/s/data.json", "application/json; charset=utf-8"},
        {"/s/a.jpg", "image/jpeg"},
        {"/s/a.JPEG", "image/jpeg"},
        {"/s/a.png", "image/png"},
        {"/s/a.gif", "image/gif"},
        {"/s/a.webp", "image/webp"},
        {"/s/a.pdf", "application/pdf"},
        {"/s/a.mp4", "video/mp4"},
        {"/s/a.mp3", "audio/mpeg"},
        {"/s/a.exe", "application/octet-stream"},
        {"/s/archive.tar.gz", "application/octet-stream"},
        {"/s/Makefile", "application/octet-stream"},
        {"/s/dir.txt/file", "application/octet-stream"},
        {"txt", "text/plain; charset=utf-8"},
    };
    for (const auto &[path, type] : cases)
        EXPECT_EQ(contentTypeFor(path), type) << path;
}

TEST(AttachmentDisposition, CarriesTheRealNameEncodedAndAPlainOneNothingDecodes)
{
    // In the plain name, quotes, backslashes, slashes, percent signs and control characters each
    // become an underscore, while other non-ASCII text stays. The second name percent-encodes
    // UTF-8 bytes, so é becomes %C3%A9. CR and LF become two underscores, so a name cannot begin a
    // new header line. The null is appended as a QChar because text given as a C string would end
    // there.
    const std::pair<QString, std::string> cases[] = {
        {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
        {"日本語.txt",
            "attachment; filename=\"日本語.txt\"; "
            "filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.txt"},
        {"a b%.txt", "attachment; filename=\"a b_.txt\"; filename*=UTF-8''a%20b%25.txt"},
        {"say \"hi\".txt",
            "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
        {"ünï ✓.txt",
            "attachment; filename=\"ünï ✓.txt\"; filename*=UTF-8''%C3%BCn%C3%AF%20%E2%9C%93.txt"},
        {"a\\b/c.txt", "attachment; filename=\"a_b_c.txt\"; filename*=UTF-8''a%5Cb%2Fc.txt"},
        {"line\r\nbreak.txt",
            "attachment; filename=\"line__break.txt\"; filename*=UTF-8''line%0D%0Abreak.txt"},
        {QString("tab\tnul") + QChar(u'\0') + "del\x7f.txt",
            "attachment; filename=\"tab_nul_del_.txt\"; filename*=UTF-8''tab%09nul%00del%7F.txt"},
        {"caf\u00e9 & co; #1+2.txt",
            "attachment; filename=\"caf\u00e9 & co; #1+2.txt\"; "
            "filename*=UTF-8''caf%C3%A9%20&%20co%3B%20#1+2.txt"},
        // Names a browser would decode from the plain parameter into another name.
        {"=?UTF-8?B?ZXZpbC5leGU=?=",
            "attachment; filename=\"=?UTF-8?B?ZXZpbC5leGU=?=\"; "
            "filename*=UTF-8''%3D%3FUTF-8%3FB%3FZXZpbC5leGU%3D%3F%3D"},
        {"report%2Eexe", "attachment; filename=\"report_2Eexe\"; filename*=UTF-8''report%252Eexe"},
        {"pct%41.txt", "attachment; filename=\"pct_41.txt\"; filename*=UTF-8''pct%2541.txt"},
    };
    for (const auto &[name, value] : cases)
        EXPECT_EQ(attachmentDisposition(name), value) << name.toStdString();
}

} // namespace
