#include "domain/errors.h"
#include "services/lan/host_server_paths.h"
#include "services/lan/host_server_share.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(HostServerPaths, ValidateRelativePathAcceptsPlainNamesOnly)
{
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

    void write(const QString &relative)
    {
        QFile file(QDir(m_tmp.path()).filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(relative.toUtf8());
    }

    void link(const QString &target, const QString &name)
    {
        const QDir tmp(m_tmp.path());
        ASSERT_TRUE(QFile::link(tmp.filePath(target), tmp.filePath(name)));
    }

    QTemporaryDir m_tmp;
    QString m_root;
};

TEST_F(HostServerPathsOnDisk, SafeFileFollowsLinksOnlyToInsideTheRoot)
{
    EXPECT_EQ(safeFile(m_root, {"a.txt"}), m_root + "/a.txt");
    EXPECT_EQ(safeFile(m_root, {"sub", "b.txt"}), m_root + "/sub/b.txt");
    EXPECT_EQ(safeFile(m_root, {"link-inside.txt"}), m_root + "/a.txt");
    EXPECT_EQ(safeFile(m_root, {"link-sub", "b.txt"}), m_root + "/sub/b.txt");

    EXPECT_THROW(safeFile(m_root, {"link-outside.txt"}), MalformedRequestError);
    EXPECT_THROW(safeFile(m_root, {"link-sibling.txt"}), MalformedRequestError);
    EXPECT_THROW(safeFile(m_root, {"link-sibling-folder", "secret.txt"}), MalformedRequestError);

    EXPECT_THROW(safeFile(m_root, {"missing.txt"}), FileSystemError);
    EXPECT_THROW(safeFile(m_root, {"dangling.txt"}), FileSystemError);
    EXPECT_THROW(safeFile(m_root, {"sub"}), FileSystemError);
}

TEST_F(HostServerPathsOnDisk, SafeDirectoryAndIsInsideRoot)
{
    EXPECT_EQ(safeDirectory(m_root, {}), m_root);
    EXPECT_EQ(safeDirectory(m_root, {"link-sub"}), m_root + "/sub");
    EXPECT_THROW(safeDirectory(m_root, {"link-sibling-folder"}), MalformedRequestError);
    EXPECT_THROW(safeDirectory(m_root, {"a.txt"}), FileSystemError);

    EXPECT_TRUE(isInsideRoot(m_root, m_root + "/link-inside.txt"));
    EXPECT_FALSE(isInsideRoot(m_root, m_root + "/link-sibling.txt"));
    EXPECT_FALSE(isInsideRoot(m_root, m_root + "/dangling.txt"));
}

} // namespace
