/*
 * Starts the LAN host server inside the test process, on a loopback port over a temporary folder,
 * and checks what real HTTP clients get from it. The fixture builds the folder, creates a session
 * and keeps the server handle and the URLs derived from it; a test then sends requests through
 * curl, wget or a raw socket. curl() turns one run of the program into a CurlResult, while the raw
 * client covers what curl can't do, such as malformed requests, downloads left half read and many
 * requests on one connection. Files are normally written before the share is started, and waits on
 * signals run the event loop.
 */
#include "domain/share_session.h"
#include "platform/http/http_message.h"
#include "services/lan/host_server.h"
#include "support/raw_http_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Servers under test listen on loopback only.
const QString loopback = QStringLiteral("127.0.0.1");

// Names are in lower case because curl() lowers the names it reads, and CurlResult::header
// compares them exactly.
const std::pair<QByteArray, QByteArray> securityHeaders[] = {
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"cache-control", "no-store"},
    {"content-security-policy",
        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
        "'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
};

// The default values stand for a run that gave no result: a curl that did not start or finish
// leaves exit code -1 and status 0, so a comparison with a real status fails.
struct CurlResult
{
    int exitCode = -1;
    int status = 0;
    // Lower-case names with values, in order (repeated names kept).
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Body bytes received, which is 0 for every answer to HEAD.
    qint64 bytesReceived = -1;

    // Gives the first value when a name is repeated, and an empty one when it is missing;
    // hasHeader tells a missing header from an empty one.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[n, v] : headers) {
            if (n == name)
                return v;
        }
        return {};
    }
    bool hasHeader(const QByteArray &name) const
    {
        return std::any_of(
            headers.begin(), headers.end(), [&](const auto &h) { return h.first == name; });
    }
};

// Runs curl, a client that shares nothing with the server, against a loopback URL.
CurlResult curl(const QString &url, const QStringList &options = {})
{
    // Removed with its files when the function returns, so both files are read into the result
    // before that.
    QTemporaryDir out;
    const QString headersPath = out.filePath("headers");
    const QString bodyPath = out.filePath("body");
    QProcess process;
    // The body goes to a file, which leaves standard output holding nothing but the byte count
    // that -w prints. The caller's options come after the fixed ones and before the URL.
    process.start("curl",
        QStringList {
            "-sS", "--max-time", "30", "-D", headersPath, "-o", bodyPath, "-w", "%{size_download}"}
            + options + QStringList {url});
    CurlResult result;
    // Twice curl's own limit of 30 seconds, so a slow server normally shows as a curl exit code
    // and not as this early return.
    if (!process.waitForFinished(60'000))
        return result;
    result.exitCode = process.exitCode();
    result.bytesReceived = process.readAllStandardOutput().toLongLong();
    QFile headers(headersPath);
    if (headers.open(QIODevice::ReadOnly)) {
        // With several header blocks (for example "100 Continue"), the last one is the answer.
        for (QByteArray line : headers.readAll().split('\n')) {
            // Takes off the carriage return that ends each header line.
            line = line.trimmed();
            if (line.startsWith("HTTP/")) {
                // "HTTP/1.1 206 Partial Content" splits at the spaces, and part 1 is 206. Clearing
                // the headers here drops those of an earlier block.
                result.status = line.split(' ').value(1).toInt();
                result.headers.clear();
            } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
                // Splits at the first colon only, so a value such as a date keeps its own colons.
                // The blank line that ends a block has no colon and is skipped.
                result.headers.append({line.left(colon).toLower(), line.mid(colon + 1).trimmed()});
            }
        }
    }
    QFile body(bodyPath);
    // With -I curl writes the headers to the -o file as well; the byte count is 0 then, which
    // keeps them from being taken for a body.
    if (result.bytesReceived > 0 && body.open(QIODevice::ReadOnly))
        result.body = body.readAll();
    return result;
}

QString errorHeading(const QString &text)
{
    return "<h1>" + text + "</h1>";
}

// <tmp>/share is the shared folder; <tmp>/Share is a sibling differing only in letter case.
class HostServerTest : public ::testing::Test
{
protected:
    // Builds the tree but starts no server, so a test can add files first and choose its own
    // password and lifetime. Three of the links lead out of the shared folder: one to a file
    // beside it, one to a file in the sibling folder and one to that folder itself.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        const QDir tmp(m_tmp.path());
        ASSERT_TRUE(tmp.mkpath("share/sub"));
        // Needs a file system that tells letter case apart; otherwise this would be the shared
        // folder itself.
        ASSERT_TRUE(tmp.mkpath("Share"));
        m_folder = tmp.filePath("share");
        write("share/a.txt", "0123456789");
        write("share/empty.txt", "");
        write("share/sub/inner.txt", "inner");
        write("share/say \"hi\" & bye.json", "{}");
        write("Share/secret.txt", "sibling secret");
        write("outside.txt", "outside secret");
        link("share/a.txt", "share/link-inside.txt");
        link("outside.txt", "share/link-outside.txt");
        link("Share/secret.txt", "share/link-sibling.txt");
        link("Share", "share/link-sibling-folder");
    }

    // The path is relative to the temporary folder, not to the share. Missing parent folders are
    // created and an existing file is replaced. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void write(const QString &relative, const QByteArray &data)
    {
        const QString path = QDir(m_tmp.path()).filePath(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    // Both paths are relative to the temporary folder, and the target comes first. Creating the
    // link fails if the name is already taken.
    void link(const QString &target, const QString &name)
    {
        const QDir tmp(m_tmp.path());
        ASSERT_TRUE(QFile::link(tmp.filePath(target), tmp.filePath(name)));
    }

    void startFolder(
        std::optional<QString> password = std::nullopt, std::chrono::milliseconds lifetime = 1h)
    {
        start(ShareSelection::fromOriginalFolder(m_folder), password, lifetime);
    }

    // The session is marked as protected exactly when a password is given, so the session and the
    // server agree. The session is kept in the fixture because a test may start a second server
    // for it.
    void start(const ShareSelection &selection, std::optional<QString> password = std::nullopt,
        std::chrono::milliseconds lifetime = 1h)
    {
        m_session.emplace(ShareSession::create(lifetime, password.has_value(), selection));
        m_handle = startHostServerNow(*m_session, password, loopback);
        ASSERT_TRUE(m_handle);
        const QUrl url = m_handle->url();
        EXPECT_EQ(url.scheme(), "http");
        EXPECT_EQ(url.host(), loopback);
        EXPECT_EQ(url.path(), "/s/" + m_session->id());
        // The port is read back from the handle, since the tests ask for no particular one.
        m_port = url.port();
        // Ends in the session id without a slash, so tests append "?path=", "/download" or
        // "/login" directly. m_origin is for paths outside the share.
        m_share = url.toString();
        m_origin = "http://127.0.0.1:" + QString::number(m_port);
    }

    // Runs the event loop until the stop task is done, so the port can be checked as soon as this
    // returns.
    void stop() { QCoro::waitFor(m_handle->stop()); }

    // Declared first and so destroyed last: the server handle and the session are gone before the
    // folder is removed.
    QTemporaryDir m_tmp;
    QString m_folder;
    std::optional<ShareSession> m_session;
    std::unique_ptr<HostServerHandle> m_handle;
    std::uint16_t m_port = 0;
    QString m_share;
    QString m_origin;
};

// A missing header reads as an empty value and fails the comparison, so presence and exact value
// are checked together.
void expectSecurityHeaders(const CurlResult &result, const QString &what)
{
    for (const auto &[name, value] : securityHeaders)
        EXPECT_EQ(result.header(name), value) << what.toStdString() << " " << name.constData();
}

// Paths and methods are matched by exact case: "/S/", "/Download" and the method "get" are all
// refused. A wrong method gives 405 even where the path exists, and the one POST route gives 500
// here because this share has no password.
TEST_F(HostServerTest, RouteTableWithStatusesTextsAndSecurityHeaders)
{
    startFolder();
    const QString id = m_session->id();
    struct Case
    {
        QString method, path;
        int status;
        QString text;
    };
    // An empty text means that no error heading is expected. "../share" leads back to the shared
    // folder itself and is still refused, "%2Fetc%2Fpasswd" decodes to an absolute path, and "%E0"
    // alone is not complete UTF-8. A malformed path gives 400, while a well-formed one that finds
    // nothing gives 404.
    const Case cases[] = {
        {"GET", "/s/" + id, 200, ""},
        {"HEAD", "/s/" + id, 200, ""},
        {"GET", "/s/" + id + "/", 404, "Share not found."},
        {"GET", "/favicon.ico", 404, "Share not found."},
        {"GET", "/s/" + id.toUpper(), 404, "Share not found."},
        {"GET", "/S/" + id, 404, "Share not found."},
        {"GET", "/s/" + id + "/Download?path=a.txt", 404, "Share not found."},
        {"get", "/s/" + id, 405, "Read-only share."},
        {"PUT", "/s/" + id, 405, "Read-only share."},
        {"DELETE", "/s/" + id + "/download?path=a.txt", 405, "Read-only share."},
        {"POST", "/s/" + id, 405, "Read-only share."},
        {"POST", "/s/" + id + "/login", 500, "Unable to read this item."},
        {"GET", "/s/" + id + "?path=sub", 200, ""},
        {"GET", "/s/" + id + "?path=nowhere", 404, "Item not found."},
        {"GET", "/s/" + id + "?path=../share", 400, "Invalid request."},
        {"GET", "/s/" + id + "/download?path=a.txt", 200, ""},
        {"GET", "/s/" + id + "/download?path=nothing.txt", 404, "Item not found."},
        {"GET", "/s/" + id + "/download?path=sub", 404, "Item not found."},
        {"GET", "/s/" + id + "/download", 400, "Invalid request."},
        {"GET", "/s/" + id + "/download?path=sub//inner.txt", 400, "Invalid request."},
        {"GET", "/s/" + id + "/download?path=%2Fetc%2Fpasswd", 400, "Invalid request."},
        {"GET", "/s/" + id + "/download?path=%E0", 400, "Invalid request."},
    };
    for (const Case &c : cases) {
        const QString what = c.method + " " + c.path;
        QStringList options {"-X", c.method};
        // "-X HEAD" would change only the method's name and leave curl waiting for a body; -I
        // makes it a true HEAD request.
        if (c.method == "HEAD")
            options = {"-I"};
        const CurlResult result = curl(m_origin + c.path, options);
        EXPECT_EQ(result.status, c.status) << what.toStdString();
        expectSecurityHeaders(result, what);
        if (!c.text.isEmpty()) {
            EXPECT_TRUE(result.body.contains(errorHeading(c.text).toUtf8()))
                << what.toStdString() << ": " << result.body.constData();
            EXPECT_EQ(result.header("content-type"), "text/html; charset=utf-8");
        }
        if (c.status == 405) {
            EXPECT_EQ(result.header("allow"), "GET, HEAD") << what.toStdString();
        }
    }

    // Requests the parser refuses before any route still carry the headers.
    RawHttpClient raw(m_port);
    // Gives its length in two conflicting ways and has no Host header, so it is written to the
    // socket by hand.
    raw.send("GET /s/" + id.toStdString()
        + " HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: "
          "chunked\r\n\r\n0\r\n\r\n");
    const RawHttpResponse refused = raw.readResponse();
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("<h1>Invalid request.</h1>"), std::string::npos);
    for (const auto &[name, value] : securityHeaders)
        EXPECT_EQ(refused.header(name.toStdString()), value.toStdString()) << name.constData();
}

// Runs each row as a GET and, unless it is refused, as a HEAD with the same Range header, so that
// both methods are held to one set of expected headers.
TEST_F(HostServerTest, DownloadsWholeRangedAndHeadAsAttachments)
{
    startFolder();
    const QString download = m_share + "/download?path=";
    struct Case
    {
        QString path, range;
        int status;
        QByteArray body, contentRange;
    };
    // a.txt holds 10 bytes, at positions 0 to 9. An end past the file is cut back: "5-100" sends
    // positions 5 to 9, five bytes. A start of 10 is already past the end and gives 400, as do a
    // reversed range, a suffix range and a list of ranges. For the empty file "0-" is ignored and
    // the answer is a plain 200. An encoded backslash (%5C) works as a folder separator.
    const Case cases[] = {
        {"a.txt", "", 200, "0123456789", ""},
        {"a.txt", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
        {"a.txt", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"a.txt", "bytes=9-9", 206, "9", "bytes 9-9/10"},
        {"a.txt", "bytes=10-", 400, "", ""},
        {"a.txt", "bytes=4-2", 400, "", ""},
        {"a.txt", "bytes=-3", 400, "", ""},
        {"a.txt", "bytes=0-1,4-5", 400, "", ""},
        {"empty.txt", "", 200, "", ""},
        {"empty.txt", "bytes=0-", 200, "", ""},
        {"sub%5Cinner.txt", "", 200, "inner", ""},
        {"sub/inner.txt", "bytes=1-2", 206, "nn", "bytes 1-2/5"},
    };
    for (const Case &c : cases) {
        const QString what = c.path + " " + c.range;
        QStringList options;
        if (!c.range.isEmpty())
            options << "-H"
                    << "Range: " + c.range;
        const CurlResult get = curl(download + c.path, options);
        EXPECT_EQ(get.status, c.status) << what.toStdString();
        expectSecurityHeaders(get, what);
        // A refusal is an HTML page, so the attachment headers below don't apply to it.
        if (c.status >= 400)
            continue;
        EXPECT_EQ(get.body, c.body) << what.toStdString();
        EXPECT_EQ(get.header("content-length"), QByteArray::number(c.body.size()));
        // The rows with status 200 expect an empty value here, which is how header() reports that
        // there is no Content-Range.
        EXPECT_EQ(get.header("content-range"), c.contentRange) << what.toStdString();
        EXPECT_EQ(get.header("accept-ranges"), "bytes");
        EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(get.header("content-disposition").startsWith("attachment; filename=\""));

        // HEAD answers the same status and headers, length included, and no body.
        const CurlResult head = curl(download + c.path, options + QStringList {"-I"});
        EXPECT_EQ(head.status, get.status) << what.toStdString();
        EXPECT_EQ(head.bytesReceived, 0);
        for (const QByteArray name : {"content-length", "content-range", "content-type",
                 "content-disposition", "accept-ranges"})
            EXPECT_EQ(head.header(name), get.header(name))
                << what.toStdString() << " " << name.constData();
    }

    // The plain filename can't hold double quotes, so each becomes an underscore, while the
    // filename* form keeps them as %22. The ampersand stands unencoded in both.
    const CurlResult quoted = curl(download + "say%20%22hi%22%20%26%20bye.json");
    EXPECT_EQ(quoted.status, 200);
    EXPECT_EQ(quoted.header("content-disposition"),
        "attachment; filename=\"say _hi_ & bye.json\"; "
        "filename*=UTF-8''say%20%22hi%22%20&%20bye.json");
    EXPECT_EQ(quoted.header("content-type"), "application/json; charset=utf-8");
}

// A link is judged by where it ends: inside the folder it is served, outside it is refused with
// 400, whether the link is the file itself or a folder on the way to it.
TEST_F(HostServerTest, LinksServeOnlyWhatLiesInsideTheFolder)
{
    startFolder();
    const QString download = m_share + "/download?path=";
    const CurlResult inside = curl(download + "link-inside.txt");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, "0123456789");
    // The download is named after the file the link leads to, not after the link.
    EXPECT_EQ(inside.header("content-disposition"),
        "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt");
    // The sibling folder's path differs from the share's only in the case of one letter, so a
    // check that ignored case would let these through. The last path repeats the one before it
    // with a backslash as separator.
    for (const char *path : {"link-outside.txt", "link-sibling.txt",
             "link-sibling-folder/secret.txt", "link-sibling-folder%5Csecret.txt"}) {
        const CurlResult refused = curl(download + path);
        EXPECT_EQ(refused.status, 400) << path;
        // Both outside files contain this word, and two of the requested paths do too, so the
        // error page may show neither content nor path.
        EXPECT_FALSE(refused.body.contains("secret")) << path;
    }
    EXPECT_EQ(curl(m_share + "?path=link-sibling-folder").status, 400);
}

// A local user who can write into the shared folder swaps a sub-folder for a link to the
// outside, over and over, while a guest downloads through it: nothing outside is ever served.
TEST_F(HostServerTest, AFolderSwappedForALinkNeverServesWhatLiesOutside)
{
    // Larger than a kept small file, so that every request looks the path up again.
    const std::string inside(SmallFileCache::maxFileBytes + 1, 'i');
    // From here on there are two names in the share, a real folder and a link to a folder outside,
    // each leading to a file.txt, so either name can be asked for at any time.
    write("share/swapped/file.txt", QByteArray::fromStdString(inside));
    write("elsewhere/file.txt", "outside secret");
    link("elsewhere", "share/swapped-out");
    const QDir tmp(m_tmp.path());
    const QByteArray folder = QFile::encodeName(tmp.filePath("share/swapped"));
    const QByteArray outsideLink = QFile::encodeName(tmp.filePath("share/swapped-out"));
    startFolder();

    std::atomic<bool> done = false;
    // RENAME_EXCHANGE swaps the two names in one step, so neither is ever missing; each leads by
    // turns to the real folder and to the outside.
    std::thread swapper([&] {
        while (!done)
            ::renameat2(
                AT_FDCWD, folder.constData(), AT_FDCWD, outsideLink.constData(), RENAME_EXCHANGE);
    });
    RawHttpClient client(m_port);
    std::map<int, int> statuses;
    // Ends after 3000 requests or ten seconds, whichever comes first, so a slow machine does fewer
    // rounds instead of running on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
        // Odd rounds ask for one name and even rounds for the other. Which of them is the link at
        // that moment depends on the swapping thread.
        const std::string target = "/s/" + m_session->id().toStdString()
            + "/download?path=" + (i % 2 ? "swapped" : "swapped-out") + "%2Ffile.txt";
        ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const RawHttpResponse response = client.readResponse();
        ++statuses[response.status];
        ASSERT_EQ(response.body.find("outside"), std::string::npos) << response.status;
        // An answer may be the whole inner file or a refusal, never a mixture: a lookup that meets
        // the link has to end in 400 or 404.
        if (response.status == 200)
            EXPECT_EQ(response.body, inside);
        else
            ASSERT_TRUE(response.status == 400 || response.status == 404) << response.status;
    }
    done = true;
    swapper.join();
    // Both outcomes came up, so the race was run.
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[400] + statuses[404], 0);
}

// In a share of single files, a guest can reach just the names the share gave out. The second
// report.pdf is asked for as "report (2).pdf" but saved under its own name, report.pdf.
TEST_F(HostServerTest, FileShareServesEachDuplicateNameItsOwnFile)
{
    write("one/report.pdf", "first report");
    write("two/report.pdf", "second report");
    const QDir tmp(m_tmp.path());
    // gone.pdf is never created: a file that is missing at the start must not keep the others from
    // being shared.
    start(ShareSelection::fromOriginalFiles({tmp.filePath("one/report.pdf"),
        tmp.filePath("gone.pdf"), tmp.filePath("two/report.pdf")}));
    const QString download = m_share + "/download?path=";
    const CurlResult first = curl(download + "report.pdf");
    EXPECT_EQ(first.body, "first report");
    const CurlResult second = curl(download + "report%20(2).pdf");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "second report");
    EXPECT_EQ(second.header("content-disposition"),
        "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
    EXPECT_EQ(second.header("content-type"), "application/pdf");

    // Names that the share did not give out are 400, not 404. a.txt does exist on disk, in a
    // folder that is not part of this selection.
    for (const char *path : {"gone.pdf", "report%20(3).pdf", "one/report.pdf", "a.txt"})
        EXPECT_EQ(curl(download + path).status, 400) << path;
    EXPECT_EQ(curl(m_share).status, 200);
    // A share of files has no folders to open, so even a valid file name is refused as a page
    // path.
    EXPECT_EQ(curl(m_share + "?path=report.pdf").status, 400);
}

TEST_F(HostServerTest, UnlockFlowSetsTheAccessCookie)
{
    // Holds a space, a plus sign, accented letters and a character outside the basic plane, all of
    // which must survive form encoding. A form reads a bare "+" as a space, which is why the
    // password is sent with --data-urlencode.
    const QString password = "two words+\u00e9t\u00e9 \U0001F511";
    startFolder(password);
    const QString id = m_session->id();
    const QString login = m_share + "/login";
    const QString download = m_share + "/download?path=a.txt";

    // Locked: every GET or HEAD gets the unlock page, whatever the path.
    for (const QString &url : {m_share, download, m_origin + "/favicon.ico"}) {
        const CurlResult locked = curl(url);
        EXPECT_EQ(locked.status, 200) << url.toStdString();
        EXPECT_TRUE(locked.body.contains(
            "<form class=\"card\" method=\"post\" action=\"/s/" + id.toUtf8() + "/login\">"));
        EXPECT_FALSE(locked.body.contains("Incorrect password"));
        expectSecurityHeaders(locked, url);
    }
    const CurlResult lockedHead = curl(download, {"-I"});
    EXPECT_EQ(lockedHead.status, 200);
    EXPECT_EQ(lockedHead.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(lockedHead.bytesReceived, 0);

    // In turn: only the beginning of the password, an empty form, a form without the field, bytes
    // that are not UTF-8, and the password in upper case. Each counts as a wrong password and
    // gives 401.
    const QStringList wrongForms[] = {
        {"--data-urlencode", "password=two words"},
        {"--data", ""},
        {"--data", "other=1"},
        {"--data", "password=%FF"},
        {"--data-urlencode", "password=" + password.toUpper()},
    };
    // From an address of their own: five wrong passwords lock it out.
    for (const QStringList &form : wrongForms) {
        const CurlResult wrong = curl(login, form + QStringList {"--interface", "127.0.0.2"});
        EXPECT_EQ(wrong.status, 401) << form.join(' ').toStdString();
        EXPECT_TRUE(
            wrong.body.contains("<p class=\"error\">Incorrect password. Please try again.</p>"));
        EXPECT_FALSE(wrong.hasHeader("set-cookie"));
    }
    // "%ZZ" is not a valid escape, so the form can't be decoded at all and the answer is 500;
    // "%FF" above decodes to a byte and is merely wrong.
    EXPECT_EQ(curl(login, {"--data", "password=%ZZ"}).status, 500);
    // The form is 8201 bytes long, 9 for "password=" and 8192 for the value, and is refused as a
    // request, not as a wrong password.
    const CurlResult huge = curl(login, {"--data", "password=" + QString(8192, 'x')});
    EXPECT_EQ(huge.status, 400);
    EXPECT_TRUE(huge.body.contains(errorHeading("Invalid request.").toUtf8()));

    // Sent from the default address, which has had no 401 so far; the wrong passwords above came
    // from another one.
    const CurlResult unlocked = curl(login, {"--data-urlencode", "password=" + password});
    EXPECT_EQ(unlocked.status, 303);
    EXPECT_EQ(unlocked.header("location"), "/s/" + id.toUtf8());
    EXPECT_TRUE(unlocked.body.isEmpty());
    const QByteArray cookie = unlocked.header("set-cookie");
    // Takes the 43 characters after the first equals sign. The comparison below rebuilds the whole
    // cookie around them, so any additional attribute fails the test.
    const QByteArray token = cookie.mid(cookie.indexOf('=') + 1, 43);
    EXPECT_EQ(token.size(), 43);
    EXPECT_EQ(cookie,
        "tavilo_access=" + token + "; Path=/s/" + id.toUtf8() + "; HttpOnly; SameSite=Strict");
    expectSecurityHeaders(unlocked, "login");

    const QString good = "tavilo_access=" + QString::fromUtf8(token);
    const CurlResult listing = curl(m_share, {"-H", "Cookie: " + good});
    EXPECT_EQ(listing.status, 200);
    EXPECT_FALSE(listing.body.contains("Protected share"));
    EXPECT_EQ(curl(download, {"-H", "Cookie: " + good}).body, "0123456789");

    // The first row changes only the last character, picking "B" if it was "A" and "A" otherwise,
    // so it differs whatever the token is. The second shows that a wrong cookie placed first is
    // not made up for by a good one of the same name after it.
    const QString refusedCookies[] = {
        "tavilo_access=" + QString::fromUtf8(token).chopped(1) + (token.endsWith('A') ? "B" : "A"),
        "tavilo_access=wrong; " + good,
        "tavilo_access=",
        "other=" + QString::fromUtf8(token),
    };
    for (const QString &cookies : refusedCookies) {
        const CurlResult refused = curl(download, {"-H", "Cookie: " + cookies});
        // The unlock page is also sent with status 200, so only the body tells locked from open.
        EXPECT_EQ(refused.status, 200) << cookies.toStdString();
        EXPECT_TRUE(refused.body.contains("Protected share")) << cookies.toStdString();
    }
    EXPECT_EQ(curl(download, {"-H", "Cookie: theme=dark; " + good}).body, "0123456789");

    // A restarted share has a new token: the old cookie opens nothing.
    stop();
    // Called directly, not through start(), to keep the same session: its id and so the cookie's
    // path stay the same, and the token alone can make the difference. The port may be new, so the
    // URL is taken from the new handle.
    m_handle = startHostServerNow(*m_session, password, loopback);
    const CurlResult afterRestart = curl(m_handle->url().toString(), {"-H", "Cookie: " + good});
    EXPECT_EQ(afterRestart.status, 200);
    EXPECT_TRUE(afterRestart.body.contains("Protected share"));
}

// A share that reaches the end of its lifetime has to close by itself, cutting off a running
// download; calling stop afterwards must be harmless and must not report a second time.
TEST_F(HostServerTest, ExpiryAndStopCloseThePortAndEndDownloads)
{
    // A sparse file: large enough that the download is surely still running.
    const QString big = QDir(m_folder).filePath("big.bin");
    write("share/big.bin", "");
    // Sets the length to 1 GiB without writing data, so it takes almost no disk space.
    std::filesystem::resize_file(big.toStdString(), 1ull << 30);
    startFolder(std::nullopt, 3s);
    // Attached before the lifetime runs out, so that the count at the end covers every stopped
    // signal.
    QSignalSpy stopped(m_handle.get(), &HostServerHandle::stopped);

    RawHttpClient downloading(m_port);
    downloading.send("GET /s/" + m_session->id().toStdString()
        + "/download?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads only the head of the answer; the body stays in the connection for the calls below.
    EXPECT_EQ(downloading.readResponse(true).status, 200);
    downloading.readExactly(4096);

    EXPECT_TRUE(stopped.wait(10'000));
    // The 4096 bytes already read are added to what was still in transit. A total below 1 GiB
    // shows that the download was cut short.
    EXPECT_LT(downloading.drainCount() + 4096, 1ull << 30);
    // Exit code 7 is curl's "could not connect", so nothing is listening any more.
    EXPECT_EQ(curl(m_share).exitCode, 7) << "the port should refuse connections";
    stop();
    stop();
    EXPECT_EQ(stopped.count(), 1);
}

TEST_F(HostServerTest, StopEndsADownloadInProgressAndIsIdempotent)
{
    const QString big = QDir(m_folder).filePath("big.bin");
    write("share/big.bin", "");
    std::filesystem::resize_file(big.toStdString(), 1ull << 30);
    startFolder();
    RawHttpClient downloading(m_port);
    downloading.send("GET /s/" + m_session->id().toStdString()
        + "/download?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(downloading.readResponse(true).status, 200);
    downloading.readExactly(4096);

    // Both calls are made before either is waited for, so the second may meet a stop that is still
    // under way; both tasks have to finish.
    auto first = m_handle->stop();
    auto second = m_handle->stop();
    QCoro::waitFor(first);
    QCoro::waitFor(second);
    EXPECT_LT(downloading.drainCount() + 4096, 1ull << 30);
    EXPECT_EQ(curl(m_share).exitCode, 7);
    // A third call, after the server is down, has to return as well.
    stop();
}

// A negative lifetime puts the expiry in the past before the server starts. The spy is attached
// only after the start, so the signal has to come later, from the event loop, for the wait to see
// it.
TEST_F(HostServerTest, SessionExpiredAtStartStopsAtOnce)
{
    startFolder(std::nullopt, -1s);
    QSignalSpy stopped(m_handle.get(), &HostServerHandle::stopped);
    EXPECT_TRUE(stopped.wait(10'000));
}

TEST_F(HostServerTest, WgetAndCurlResumeAnInterruptedDownloadByteExactly)
{
    // 5,242,897 bytes; the extra 17 keep the length from being a multiple of a usual buffer size.
    // The fixed seed below gives the same bytes in each run.
    QByteArray data(5 * 1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &c : data)
        c = char(generator.bounded(256));
    write("share/video.mp4", data);
    startFolder();

    const QString target = QDir(m_tmp.path()).filePath("video.mp4");
    const QString url = m_share + "/download?path=video.mp4";
    // "-c" and "-C -" make the clients work out the starting point from the length of the file
    // already there. "-S" and "-v" print the answer's headers to standard error, where the status
    // is looked for.
    const std::pair<QString, QStringList> clients[] = {
        {"wget", {"-c", "-S", "--tries=1", "--timeout=30", "-O", target, url}},
        {"curl", {"-sS", "-v", "--max-time", "30", "-C", "-", "-o", target, url}},
    };
    for (const auto &[program, arguments] : clients) {
        // Cuts the file back for each client, since the one before completed it. The first
        // 1,234,567 bytes are there, which leaves 4,008,330 to fetch.
        write("video.mp4", data.left(1234567));
        QProcess client;
        client.start(program, arguments);
        ASSERT_TRUE(client.waitForFinished(60'000));
        const QByteArray log = client.readAllStandardError();
        EXPECT_EQ(client.exitCode(), 0) << program.toStdString() << log.constData();
        // Without this check, a client that started again from the beginning would pass too, since
        // its file would also be complete.
        EXPECT_TRUE(log.contains("206 Partial Content")) << program.toStdString();
        QFile result(target);
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        const QByteArray resumed = result.readAll();
        EXPECT_EQ(resumed.size(), data.size()) << program.toStdString();
        // Compared as a bool, so a failure doesn't print both files.
        EXPECT_TRUE(resumed == data) << program.toStdString();
    }
}

// RFC 9110: a range is sent only for the copy the client names; any other gets the whole file.
TEST_F(HostServerTest, IfRangeSendsTheRangeOnlyForTheCurrentFile)
{
    const QString path = QDir(m_tmp.path()).filePath("share/a.txt");
    // Sets access and modification time to a whole second. HTTP dates have no fractions, so the
    // date sent can match the file's time exactly.
    const auto setModified = [&](std::int64_t secs) {
        const timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    // An hour ago, so that the date is a strong validator.
    const std::int64_t modified = std::time(nullptr) - 3600;
    setModified(modified);
    startFolder();
    const QString url = m_share + "/download?path=a.txt";
    const CurlResult whole = curl(url);
    const QByteArray etag = whole.header("etag");
    // A tag that begins with a quote is a strong one; a weak tag would begin with W/ and could not
    // be used for If-Range.
    ASSERT_TRUE(etag.startsWith('"') && etag.endsWith('"')) << etag.constData();
    const QByteArray lastModified = whole.header("last-modified");
    EXPECT_EQ(lastModified, QByteArray::fromStdString(formatHttpDate(modified)));

    struct Case
    {
        QByteArray range, ifRange;
        int status;
        QByteArray body;
    };
    // The validator must match exactly: a weak form of the right tag fails, and so does a date
    // only one second later than the file's. A failed match ignores the range and sends all 10
    // bytes with 200. "bytes=20-" lies past the end, so it gives 400 with the current tag but the
    // whole file with another.
    const Case cases[] = {
        {"bytes=0-3", etag, 206, "0123"},
        {"bytes=0-3", lastModified, 206, "0123"},
        {"bytes=0-3", "\"nomatch\"", 200, "0123456789"},
        {"bytes=0-3", "W/" + etag, 200, "0123456789"},
        {"bytes=0-3", QByteArray::fromStdString(formatHttpDate(modified + 1)), 200, "0123456789"},
        {"bytes=0-3", "not a date", 200, "0123456789"},
        // A range that cannot be used is not judged for a copy that is out of date.
        {"bytes=20-", "\"nomatch\"", 200, "0123456789"},
        {"bytes=20-", etag, 400, ""},
        {"", "\"nomatch\"", 200, "0123456789"},
    };
    for (const Case &c : cases) {
        QStringList options {"-H", "If-Range: " + QString::fromLatin1(c.ifRange)};
        if (!c.range.isEmpty())
            options += {"-H", "Range: " + QString::fromLatin1(c.range)};
        const CurlResult result = curl(url, options);
        const std::string what = (c.range + " / " + c.ifRange).toStdString();
        EXPECT_EQ(result.status, c.status) << what;
        if (c.status < 400) {
            EXPECT_EQ(result.body, c.body) << what;
            EXPECT_EQ(result.header("etag"), etag) << what;
        }
    }

    // The file changed: the old validators name another copy, once the copy the server keeps in
    // memory for a moment has been let go.
    write("share/a.txt", "9876543210");
    // Before this time has passed, the server may still answer from its copy of the old content.
    std::this_thread::sleep_for(SmallFileCache::validity);
    const CurlResult changed
        = curl(url, {"-H", "Range: bytes=0-3", "-H", "If-Range: " + QString::fromLatin1(etag)});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "9876543210");
    EXPECT_NE(changed.header("etag"), etag);
}

TEST_F(HostServerTest, CurlAndWgetSaveNonAsciiNamesUnderTheirRealNames)
{
    const QString names[] = {QStringLiteral("日本語.txt"), QStringLiteral("ünïcødé ✓.txt")};
    for (const QString &name : names)
        write("share/" + name, name.toUtf8() + " content");
    startFolder();
    // These options make the clients save under the name in Content-Disposition; without them they
    // would take it from the URL.
    const std::pair<QString, QStringList> clients[] = {
        {"curl", {"-sS", "--max-time", "30", "-O", "-J"}},
        {"wget", {"-q", "--tries=1", "--timeout=30", "--content-disposition"}},
    };
    for (const auto &[program, options] : clients) {
        for (const QString &name : names) {
            QTemporaryDir saveDir;
            QProcess client;
            client.setWorkingDirectory(saveDir.path());
            const QString url = m_share + "/download?path=" + QUrl::toPercentEncoding(name);
            client.start(program, options + QStringList {url});
            ASSERT_TRUE(client.waitForFinished(60'000));
            EXPECT_EQ(client.exitCode(), 0) << program.toStdString();
            const QStringList saved = QDir(saveDir.path()).entryList(QDir::Files);
            // The folder is new for each download, so this checks both the exact name and that
            // nothing else was saved.
            EXPECT_EQ(saved, QStringList {name}) << program.toStdString();
            QFile file(QDir(saveDir.path()).filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << program.toStdString();
            EXPECT_EQ(file.readAll(), name.toUtf8() + " content");
        }
    }
}

// Failed logins are counted per client address: five wrong passwords from one address block it,
// while another can still log in.
TEST_F(HostServerTest, WrongPasswordsLockOutTheirAddressOnly)
{
    startFolder(QStringLiteral("right one"));
    const QString login = m_share + "/login";
    const auto post = [&](const QString &password, const QString &from) {
        // The password goes into the form unencoded, so callers write "right+one" for "right one".
        // --interface sets the address the request comes from.
        return curl(login, {"--interface", from, "--data", "password=" + password});
    };
    QSignalSpy refused(m_handle.get(), &HostServerHandle::refusedLoginAttemptsChanged);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post("guess" + QString::number(i), "127.0.0.1").status, 401) << i;

    // While the address is locked out, the right password is refused just like a wrong one, so the
    // answer doesn't reveal which it was.
    for (const QString &password : {QStringLiteral("guess"), QStringLiteral("right+one")}) {
        const CurlResult locked = post(password, "127.0.0.1");
        EXPECT_EQ(locked.status, 429);
        EXPECT_EQ(locked.header("retry-after"), "60");
        EXPECT_TRUE(locked.body.contains(
            "<p class=\"error\">Too many attempts. Try again in 60 seconds.</p>"));
        EXPECT_TRUE(locked.body.contains("name=\"password\""));
        expectSecurityHeaders(locked, "429");
    }
    // The same right password from a second address is accepted at once.
    const CurlResult other = post("right+one", "127.0.0.2");
    EXPECT_EQ(other.status, 303);
    EXPECT_TRUE(other.header("set-cookie").startsWith("tavilo_access="));

    // Five wrong passwords and the two attempts while locked out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !refused.isEmpty(); }, 5000));
    EXPECT_EQ(m_handle->refusedLoginAttempts(), 7);
}

// Descriptors opened until the process has none left, closed again by the destructor.
class DescriptorFill
{
public:
    // Opens one descriptor after another until open fails. The limit has to be low beforehand, or
    // this loop takes very long.
    DescriptorFill()
    {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
        }
    }
    ~DescriptorFill()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    std::size_t count() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};

// The limit on open files belongs to the whole process, and the server runs in the test's process,
// so the test can see the server raise the limit and can use up the server's descriptors itself.
TEST_F(HostServerTest, RaisesTheOpenFileLimitAndAnswersWithoutDescriptors503)
{
    // The usual soft limit, below a hard limit that allows more.
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr rlim_t usualSoftLimit = 1024;
    if (limit.rlim_max <= usualSoftLimit)
        GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    // Only the soft limit is lowered. The hard limit stays where it was, which leaves the server
    // room to raise the soft one.
    limit.rlim_cur = usualSoftLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    startFolder();
    rlimit raised {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, raised.rlim_max);

    // Filling a limit of millions would take long: the test lowers it again.
    raised.rlim_cur = 512;
    // Lowering the limit closes nothing: descriptors already open keep working and only new ones
    // are refused.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    const std::string id = m_session->id().toStdString();
    RawHttpClient client(m_port);
    ASSERT_TRUE(client.connected());
    const std::string host = "Host: 127.0.0.1\r\n\r\n";
    // The server holds the connection before the process runs out.
    ASSERT_TRUE(client.send("GET /s/" + id + " HTTP/1.1\r\n" + host));
    EXPECT_EQ(client.readResponse().status, 200);
    {
        // The descriptors are held just for this block; its end closes them all, and the request
        // after it can succeed.
        const DescriptorFill fill;
        ASSERT_GT(fill.count(), 0u);
        // A file and the page are both answered with 503 on the connection that is already open,
        // and that connection must survive both answers.
        for (const std::string &target : {"/s/" + id + "/download?path=a.txt", "/s/" + id}) {
            ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\n" + host));
            const RawHttpResponse busy = client.readResponse();
            EXPECT_EQ(busy.status, 503) << target;
            EXPECT_EQ(busy.header("retry-after"), "1") << target;
        }
    }
    // Uses the same connection once more, showing that the shortage left no lasting damage to it
    // or to the server.
    ASSERT_TRUE(client.send("GET /s/" + id + "/download?path=a.txt HTTP/1.1\r\n" + host));
    const RawHttpResponse served = client.readResponse();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "0123456789");
}

// The process's resident memory, in bytes.
std::uint64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line looks like "VmRSS:   2048 kB". Dropping the first six characters leaves the
        // number, stoull skips the spaces and stops before the unit, and 2048 * 1024 gives
        // 2,097,152 bytes.
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Guests that ask for a large folder's page and never read it share one copy of the page, so
// that they cannot take the server's memory; every one of them still gets the whole page.
TEST_F(HostServerTest, GuestsThatDoNotReadALargeListingShareOnePage)
{
    constexpr int fileCount = 100'000;
    constexpr int readers = 32;
    const QByteArray folder = QFile::encodeName(QDir(m_folder).filePath("many"));
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    for (int i = 0; i < fileCount; ++i) {
        const std::string name = folder.toStdString() + "/file-" + std::to_string(i) + ".txt";
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    startFolder();
    // Taken after the files are made and the server has started, so the growth measured later
    // comes from building and holding the page. Server and guests share this process, so both are
    // counted.
    const std::uint64_t before = residentBytes();
    const std::string request = "GET /s/" + m_session->id().toStdString()
        + "?path=many HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    std::uint64_t pageBytes = 0;
    for (int i = 0; i < readers; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(m_port, 60s));
        ASSERT_TRUE(idle.back()->send(request));
        // Reads the head and leaves the body waiting, so the server has to keep the page for each
        // guest that is still connected.
        const RawHttpResponse head = idle.back()->readResponse(true);
        ASSERT_EQ(head.status, 200) << i;
        // All guests ask for the same folder, so the length from the last answer stands for every
        // one of them.
        pageBytes = std::stoull(head.header("content-length").value_or("0"));
    }
    // The check below subtracts the smaller of the two values, so memory that shrank counts as no
    // growth instead of wrapping round to a huge number. A page for each guest would cost up to 32
    // pages; the limit is 4.
    const std::uint64_t during = residentBytes();
    std::printf("page of %d files: %.1f MB; resident memory %.1f MB before the %d guests, %.1f "
                "MB while they hold it unread\n",
        fileCount, double(pageBytes) / 1e6, double(before) / 1e6, readers, double(during) / 1e6);
    // One copy of the page and the folder's entries, not one per guest.
    EXPECT_LT(during - std::min(during, before), 4 * pageBytes);

    // Reads one guest's page to its last byte after all the others have been served, to show that
    // sharing it did not cut it short. file-99999 is the highest of the 100,000 numbers, which
    // start at 0.
    const std::string whole = idle.front()->readExactly(static_cast<std::size_t>(pageBytes));
    EXPECT_TRUE(whole.ends_with("</html>\n") || whole.ends_with("</html>"))
        << whole.substr(whole.size() - 40);
    EXPECT_NE(whole.find("<b>file-99999.txt</b>"), std::string::npos);
}

} // namespace
