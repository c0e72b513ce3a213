#include "services/lan/host_server_folder_changes.h"
#include "services/lan/host_server_page_cache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class OpenFolder
{
public:
    explicit OpenFolder(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~OpenFolder() { ::close(m_fd); }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

void writeFile(const QString &path, const QByteArray &content, QIODevice::OpenMode mode)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    file.write(content);
}

// <folder>: a.txt ("a") and sub/inner.txt.
class FolderChangesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath("folder/sub"));
        writeFile(file("a.txt"), "a", QIODevice::WriteOnly);
        writeFile(file("sub/inner.txt"), "inner", QIODevice::WriteOnly);
    }

    QString folder() const { return m_tmp.filePath("folder"); }
    QString file(const QString &name) const { return folder() + "/" + name; }

    QTemporaryDir m_tmp;
};

// Everything that changes what the folder's page shows is noticed; reading is not a change.
TEST_F(FolderChangesTest, NoticesEveryChangeThePageShowsAndNothingElse)
{
    struct Case
    {
        const char *what;
        std::function<void()> act;
        bool changes;
    };
    const Case cases[] = {
        {"a file read",
            [&] {
                QFile f(file("a.txt"));
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                f.readAll();
            },
            false},
        {"the folder listed", [&] { QDir(folder()).entryList(); }, false},
        {"a file added", [&] { writeFile(file("new.txt"), "", QIODevice::WriteOnly); }, true},
        {"a file removed", [&] { ASSERT_TRUE(QFile::remove(file("a.txt"))); }, true},
        {"a file renamed", [&] { ASSERT_TRUE(QFile::rename(file("a.txt"), file("b.txt"))); }, true},
        {"a file grown", [&] { writeFile(file("a.txt"), "more", QIODevice::Append); }, true},
        {"a file's time set",
            [&] {
                const timespec times[2] = {{1000, 0}, {1000, 0}};
                ASSERT_EQ(
                    ::utimensat(AT_FDCWD, QFile::encodeName(file("a.txt")).constData(), times, 0),
                    0);
            },
            true},
        {"a folder added", [&] { ASSERT_TRUE(QDir(folder()).mkdir("more")); }, true},
        {"the folder replaced by another",
            [&] {
                ASSERT_TRUE(QDir(m_tmp.path()).rename("folder", "old"));
                ASSERT_TRUE(QDir(m_tmp.path()).mkdir("folder"));
            },
            true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        FolderChanges changes;
        std::shared_ptr<const FolderChanges::Mark> mark;
        {
            const OpenFolder open(folder());
            mark = changes.watch(open.fd());
            ASSERT_TRUE(mark);
            EXPECT_TRUE(changes.unchangedSince(*mark, open.fd()));
        }
        c.act();
        const OpenFolder again(folder());
        EXPECT_EQ(changes.unchangedSince(*mark, again.fd()), !c.changes);
        m_tmp.remove();
        m_tmp = QTemporaryDir();
        ASSERT_TRUE(m_tmp.isValid());
    }
}

// Some changes raise no event (a write through a hard link elsewhere): even an unchanged folder
// is read again once its watch is old enough.
TEST_F(FolderChangesTest, AnUnchangedFolderIsTrustedOnlyForAWhile)
{
    FolderChanges changes;
    const OpenFolder open(folder());
    const auto mark = changes.watch(open.fd());
    ASSERT_TRUE(mark);
    const auto now = FolderChanges::Clock::now();
    EXPECT_TRUE(changes.unchangedSince(*mark, open.fd(), now));
    EXPECT_FALSE(changes.unchangedSince(*mark, open.fd(), now + FolderChanges::trustedFor));
}

// A page is sent again without reading its folder only while the folder is unchanged.
TEST_F(FolderChangesTest, AKeptPageOfAWatchedFolderIsUnchangedUntilTheFolderChanges)
{
    BrowserPageCache pages;
    const QStringList path {"folder"};
    const auto render
        = [](std::vector<BrowserEntry> entries) { return std::to_string(entries.size()); };
    std::shared_ptr<const std::string> page;
    {
        const OpenFolder open(folder());
        EXPECT_FALSE(pages.unchangedPage(path, open.fd()));
        auto watch = pages.watch(open.fd());
        ASSERT_TRUE(watch);
        page = pages.page(path, {{"a.txt", false, 1, 0}}, render, std::move(watch));
    }
    {
        const OpenFolder open(folder());
        EXPECT_EQ(pages.unchangedPage(path, open.fd()), page);
        EXPECT_FALSE(pages.unchangedPage({"other"}, open.fd()));
    }
    writeFile(file("a.txt"), "grown", QIODevice::Append);
    const OpenFolder open(folder());
    EXPECT_FALSE(pages.unchangedPage(path, open.fd()));
    // Read again and found as kept, the page is unchanged from this watch on.
    EXPECT_EQ(pages.page(path, {{"a.txt", false, 1, 0}}, render, pages.watch(open.fd())), page);
    EXPECT_EQ(pages.unchangedPage(path, open.fd()), page);
}

} // namespace
