/*
 * Checks the way from a path in a request to an open file: splitting it into names, judging
 * whether a resolved path lies inside the root, and opening through ShareRoot. The tests on disk
 * run against a tree full of links, and those that open files repeat every case with both lookup
 * methods, which have to agree. MalformedRequestError stands for a path that breaks the rules or
 * leads outside, FileSystemError for one with nothing suitable at its end. The last test does the
 * same while another thread keeps changing the tree.
 */
#include "domain/errors.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_share.h"
#include "services/lan/share_root.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(HostServerPaths, ValidateRelativePathAcceptsPlainNamesOnly)
{
    // Both slashes separate names, and empty text gives no names, which means the root. Three dots
    // and a leading dot are ordinary names, unlike one or two dots alone. ab:c passes because only
    // a single letter before the colon reads as a drive.
    const std::pair<QString, QStringList> accepted[] = {
        {"", {}},
        {"a.txt", {"a.txt"}},
        {"docs/a.txt", {"docs", "a.txt"}},
        {"docs\\a.txt", {"docs", "a.txt"}},
        {"my docs/\u00e9t\u00e9 #1+2.txt", {"my docs", "\u00e9t\u00e9 #1+2.txt"}},
        {"...", {"..."}},
        {".hidden", {".hidden"}},
        {"ab:c", {"ab:c"}},
    };
    for (const auto &[text, names] : accepted)
        EXPECT_EQ(validateRelativePath(text), names) << text.toStdString();

    // A leading, doubled or trailing separator would leave an empty name. The last case is put
    // together from pieces because a plain literal would end at the null character, just as a
    // system call would cut the path there.
    const QString refused[] = {
        "/a.txt",
        "\\a.txt",
        "docs//a.txt",
        "docs/a.txt/",
        "./a.txt",
        "docs/../a.txt",
        "..",
        ".",
        "C:/share/a.txt",
        "c:a.txt",
        "z:",
        QString("a") + QChar(u'\0') + "b",
    };
    for (const QString &text : refused)
        EXPECT_THROW(validateRelativePath(text), MalformedRequestError) << text.toStdString();
}

TEST(HostServerPaths, ContainmentIsByWholeNamesAndLetterCase)
{
    struct Case
    {
        const char *root, *path;
        bool inside;
    };
    // Comparing beginnings is not enough: /srv/shared/a.txt starts with the text /srv/share but
    // lies in another folder. The root / needs cases of its own, since it already ends in the
    // separator that must follow any other root. The paths are only compared as text and need not
    // exist.
    const Case cases[] = {
        {"/srv/share", "/srv/share", true},
        {"/srv/share", "/srv/share/a.txt", true},
        {"/srv/share", "/srv/share/sub/deep/a.txt", true},
        {"/srv/share", "/srv/shared/a.txt", false},
        {"/srv/share", "/srv/Share/a.txt", false},
        {"/srv/share", "/srv/SHARE", false},
        {"/srv/share", "/srv", false},
        {"/", "/etc/hostname", true},
        {"/", "/", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isResolvedInsideRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
}

// <tmp>/share holds files, a sub-folder and links; <tmp>/Share is a sibling whose name differs
// only in letter case.
class HostServerPathsOnDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        const QDir tmp(m_tmp.path());
        ASSERT_TRUE(tmp.mkpath("share/sub"));
        // This needs a file system that tells letter case apart; otherwise both names would be one
        // folder and the sibling links would lead inside.
        ASSERT_TRUE(tmp.mkpath("Share"));
        m_root = QDir(tmp.filePath("share")).canonicalPath();
        write("share/a.txt");
        write("share/sub/b.txt");
        write("Share/secret.txt");
        write("outside.txt");
        link("share/a.txt", "share/link-inside.txt");
        link("outside.txt", "share/link-outside.txt");
        link("Share/secret.txt", "share/link-sibling.txt");
        link("Share", "share/link-sibling-folder");
        link("share/sub", "share/link-sub");
        link("share/missing.txt", "share/dangling.txt");
    }

    // A file's content is its own path below the temporary folder, so reading it tells which file
    // was really opened.
    void write(const QString &relative)
    {
        QFile file(QDir(m_tmp.path()).filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(relative.toUtf8());
    }

    // The target is written as an absolute path, so even a link that stays inside the share leaves
    // the root by name and has to be judged by where it ends.
    void link(const QString &target, const QString &name)
    {
        const QDir tmp(m_tmp.path());
        ASSERT_TRUE(QFile::link(tmp.filePath(target), tmp.filePath(name)));
    }

    QTemporaryDir m_tmp;
    QString m_root;
};

// Takes over the descriptor and closes it. A read error ends the loop like the end of the file,
// and the data so far is returned.
std::string readAll(int fd)
{
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, std::size_t(n));
    ::close(fd);
    return data;
}

// Tests print the lookup as a number on failure, to tell which of the two went wrong.
constexpr ShareRoot::Lookup lookups[]
    = {ShareRoot::Lookup::KernelFirst, ShareRoot::Lookup::CheckedWalk};

TEST_F(HostServerPathsOnDisk, ShareRootOpensFilesThroughLinksOnlyInsideTheRoot)
{
    struct Case
    {
        QStringList path;
        std::string content;
        QString name;
    };
    // The reported name is that of the file reached, not of the link: link-inside.txt opens as
    // a.txt.
    const Case opened[] = {
        {{"a.txt"}, "share/a.txt", "a.txt"},
        {{"sub", "b.txt"}, "share/sub/b.txt", "b.txt"},
        {{"link-inside.txt"}, "share/a.txt", "a.txt"},
        {{"link-sub", "b.txt"}, "share/sub/b.txt", "b.txt"},
    };
    // The third path goes out through a folder link in the middle, so checking only the last name
    // would miss it.
    const QStringList outside[]
        = {{"link-outside.txt"}, {"link-sibling.txt"}, {"link-sibling-folder", "secret.txt"}};
    // Besides a file that is not there, this covers a link whose target is missing, a folder
    // opened as a file and a file used as a folder.
    const QStringList missing[] = {{"missing.txt"}, {"dangling.txt"}, {"sub"}, {"a.txt", "x"}};
    for (const ShareRoot::Lookup lookup : lookups) {
        const ShareRoot root(m_root, lookup);
        const int mode = int(lookup);
        for (const Case &c : opened) {
            const ShareRoot::Opened file = root.openFile(c.path);
            EXPECT_EQ(file.name, c.name) << mode << c.path.join("/").toStdString();
            EXPECT_EQ(readAll(file.fd), c.content) << mode << c.path.join("/").toStdString();
        }
        for (const QStringList &path : outside)
            EXPECT_THROW(root.openFile(path), MalformedRequestError)
                << mode << path.join("/").toStdString();
        for (const QStringList &path : missing)
            EXPECT_THROW(root.openFile(path), FileSystemError)
                << mode << path.join("/").toStdString();

        ::close(root.openDirectory({}).fd);
        ::close(root.openDirectory({"link-sub"}).fd);
        EXPECT_THROW(root.openDirectory({"link-sibling-folder"}), MalformedRequestError) << mode;
        EXPECT_THROW(root.openDirectory({"a.txt"}), FileSystemError) << mode;
    }
}

TEST_F(HostServerPathsOnDisk, IsInsideRootResolvesLinks)
{
    EXPECT_TRUE(isInsideRoot(m_root, m_root + "/link-inside.txt"));
    EXPECT_FALSE(isInsideRoot(m_root, m_root + "/link-sibling.txt"));
    // The target would lie inside the root but does not exist, so it cannot be resolved and counts
    // as outside.
    EXPECT_FALSE(isInsideRoot(m_root, m_root + "/dangling.txt"));
}

// A local user who can write into the share swaps a folder for a link to the outside while
// files are opened through it: whatever the timing, only the inside file is ever opened.
TEST_F(HostServerPathsOnDisk, ShareRootNeverOpensThroughASwappedLink)
{
    const QDir tmp(m_tmp.path());
    ASSERT_TRUE(tmp.mkpath("share/swapped"));
    ASSERT_TRUE(tmp.mkpath("elsewhere"));
    write("share/swapped/file.txt");
    write("elsewhere/file.txt");
    link("elsewhere", "share/swapped-out");
    const QByteArray folder = QFile::encodeName(tmp.filePath("share/swapped"));
    const QByteArray outsideLink = QFile::encodeName(tmp.filePath("share/swapped-out"));
    // Swaps the real folder and the link in one step, so that neither name is ever absent. Doing
    // it once before the thread starts also shows that the file system supports the exchange;
    // without it the race below would test nothing.
    ASSERT_EQ(::renameat2(
                  AT_FDCWD, folder.constData(), AT_FDCWD, outsideLink.constData(), RENAME_EXCHANGE),
        0);

    std::atomic<bool> done = false;
    std::thread swapper([&] {
        while (!done)
            ::renameat2(
                AT_FDCWD, folder.constData(), AT_FDCWD, outsideLink.constData(), RENAME_EXCHANGE);
    });
    int served = 0;
    for (const ShareRoot::Lookup lookup : lookups) {
        const ShareRoot root(m_root, lookup);
        // Two lookups, 5000 rounds and two names make 20000 attempts.
        for (int i = 0; i < 5000; ++i) {
            // At any moment one of the names is the real folder and the other the link, so one of
            // them can be served in either state.
            for (const char *name : {"swapped", "swapped-out"}) {
                try {
                    // A file reached through the link would read elsewhere/file.txt and fail here.
                    // Being refused with either exception is a normal outcome and is just not
                    // counted.
                    EXPECT_EQ(readAll(root.openFile({name, "file.txt"}).fd),
                        std::string("share/swapped/file.txt"))
                        << int(lookup);
                    ++served;
                } catch (const FileSystemError &) {
                } catch (const MalformedRequestError &) {
                }
            }
        }
    }
    // Has to come before the join, as the other thread runs until it sees this flag.
    done = true;
    swapper.join();
    // Both names led to the inside folder often enough for the race to have been run.
    EXPECT_GT(served, 500);
}

} // namespace
