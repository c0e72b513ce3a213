/*
 * Checks that changes to an open folder are noticed through inotify events, and that a kept page
 * is brought up to date from them. Watching a folder gives a mark, and asking what changed since
 * that mark answers nothing, named children or unknown. A named answer carries a new mark to ask
 * from next, while unknown means the folder has to be read whole. The last test puts the page
 * cache on top and follows a page from its first whole read through later partial ones. All tests
 * work on real files in a temporary folder.
 */
#include "services/lan/host_server_folder_changes.h"
#include "services/lan/host_server_listing_folder.h"
#include "services/lan/host_server_page_cache.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds a read-only descriptor of a folder and closes it at the end of the scope. It must not be
// copied, since both copies would close the same descriptor.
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

// The assertion needs a void function, and when it fails it leaves only this function, not the
// calling test. The file is closed on return, so the content has been written by then.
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
    // Also called by hand for each row of the first test's table, so it must work on a folder that
    // is already filled.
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

using Kind = FolderChanges::Since::Kind;

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

void setTimes(const QString &path, std::time_t secs)
{
    // The two entries are the access time and the modification time, both set to a whole second.
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Everything that changes what the folder's page shows is noticed, with the children it touched
// where the events name them; reading is not a change, and neither is one inside a sub-folder.
TEST_F(FolderChangesTest, NamesTheChildrenOfEveryChangeThePageShows)
{
    struct Case
    {
        const char *what;
        std::function<void()> act;
        Kind kind;
        // Must be listed in sorted order, because only the names in the answer are sorted before
        // the comparison.
        std::vector<std::string> names;
    };
    // The actions build their paths when they run, not when the table is made, so each one works
    // in the temporary folder current for its row.
    const Case cases[] = {
        {"a file read",
            [&] {
                QFile f(file("a.txt"));
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                f.readAll();
            },
            Kind::nothing, {}},
        {"the folder listed", [&] { QDir(folder()).entryList(); }, Kind::nothing, {}},
        {"a file in a sub-folder written",
            [&] { writeFile(file("sub/inner.txt"), "more", QIODevice::Append); }, Kind::nothing,
            {}},
        {"a file added", [&] { writeFile(file("new.txt"), "", QIODevice::WriteOnly); }, Kind::named,
            {"new.txt"}},
        {"a file removed", [&] { ASSERT_TRUE(QFile::remove(file("a.txt"))); }, Kind::named,
            {"a.txt"}},
        {"a file renamed", [&] { ASSERT_TRUE(QFile::rename(file("a.txt"), file("b.txt"))); },
            Kind::named, {"a.txt", "b.txt"}},
        {"a file grown", [&] { writeFile(file("a.txt"), "more", QIODevice::Append); }, Kind::named,
            {"a.txt"}},
        {"a file truncated", [&] { ASSERT_TRUE(QFile(file("a.txt")).resize(0)); }, Kind::named,
            {"a.txt"}},
        {"a file's time set", [&] { setTimes(file("a.txt"), 1000); }, Kind::named, {"a.txt"}},
        {"a file written many times",
            [&] {
                // A hundred writes to one file must still give its name once.
                for (int i = 0; i < 100; ++i)
                    writeFile(file("a.txt"), "more", QIODevice::Append);
            },
            Kind::named, {"a.txt"}},
        {"a folder added and one renamed",
            [&] {
                ASSERT_TRUE(QDir(folder()).mkdir("more"));
                ASSERT_TRUE(QDir(folder()).rename("sub", "sub2"));
            },
            Kind::named, {"more", "sub", "sub2"}},
        {"a file moved in from elsewhere",
            [&] {
                // Written outside the watched folder first, so the folder sees only the arrival by
                // rename.
                writeFile(m_tmp.filePath("elsewhere.txt"), "x", QIODevice::WriteOnly);
                ASSERT_TRUE(QFile::rename(m_tmp.filePath("elsewhere.txt"), file("moved.txt")));
            },
            Kind::named, {"moved.txt"}},
        {"the folder's own time set", [&] { setTimes(folder(), 1000); }, Kind::unknown, {}},
        {"the folder moved away and back",
            [&] {
                // The same folder ends up under the same name with the same children, yet the
                // answer must be unknown.
                ASSERT_TRUE(QDir(m_tmp.path()).rename("folder", "away"));
                ASSERT_TRUE(QDir(m_tmp.path()).rename("away", "folder"));
            },
            Kind::unknown, {}},
        {"the folder replaced by another",
            [&] {
                // The path now leads to a different folder than the one marked, so the mark must
                // not be accepted for the newly opened descriptor.
                ASSERT_TRUE(QDir(m_tmp.path()).rename("folder", "old"));
                ASSERT_TRUE(QDir(m_tmp.path()).mkdir("folder"));
            },
            Kind::unknown, {}},
        {"more children changed than are named",
            [&] {
                // The loop includes its limit, so it adds one file more than can be named.
                for (std::size_t i = 0; i <= FolderChanges::maxNamedChildren; ++i)
                    writeFile(file(QString("many%1").arg(i)), "", QIODevice::WriteOnly);
            },
            Kind::unknown, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first row prepares a folder the framework has already set up, which only writes the
        // same files again. Later rows get a new, empty one.
        SetUp();
        FolderChanges changes;
        std::shared_ptr<const FolderChanges::Mark> mark;
        {
            // This descriptor is closed before the action runs, so the mark has to outlive the
            // descriptor it was made from.
            const OpenFolder open(folder());
            mark = changes.watch(open.fd());
            ASSERT_TRUE(mark);
            EXPECT_EQ(changes.changedSince(*mark, open.fd()).kind, Kind::nothing);
        }
        c.act();
        // Opened by path after the action, so it is whatever folder is there now.
        const OpenFolder again(folder());
        const FolderChanges::Since since = changes.changedSince(*mark, again.fd());
        EXPECT_EQ(since.kind, c.kind);
        EXPECT_EQ(sorted(since.names), c.names);
        // Only a named answer brings a new mark. After nothing the old mark still serves, and
        // after unknown a partial update is not possible.
        EXPECT_EQ(since.mark != nullptr, c.kind == Kind::named);
        if (since.mark) {
            // From the new mark on, only what changes after it is named.
            EXPECT_EQ(changes.changedSince(*since.mark, again.fd()).kind, Kind::nothing);
            writeFile(file("later.txt"), "", QIODevice::WriteOnly);
            const auto later = changes.changedSince(*since.mark, again.fd());
            EXPECT_EQ(later.kind, Kind::named);
            EXPECT_EQ(later.names, std::vector<std::string> {"later.txt"});
        }
        // Starts the next row in a fresh temporary folder, so no file or change is carried over.
        m_tmp.remove();
        m_tmp = QTemporaryDir();
        ASSERT_TRUE(m_tmp.isValid());
    }
}

// Events the kernel could not queue are lost: every folder may have changed.
TEST_F(FolderChangesTest, LostEventsLeaveTheFolderUnknown)
{
    QFile limit("/proc/sys/fs/inotify/max_queued_events");
    ASSERT_TRUE(limit.open(QIODevice::ReadOnly));
    const int queued = limit.readAll().trimmed().toInt();
    ASSERT_GT(queued, 0);
    FolderChanges changes;
    const OpenFolder open(folder());
    const auto mark = changes.watch(open.fd());
    ASSERT_TRUE(mark);
    writeFile(file("b.txt"), "", QIODevice::WriteOnly);
    // Alternating names, since the kernel merges an event equal to the one queued last.
    for (int i = 0; i <= queued; ++i)
        setTimes(file(i % 2 ? "a.txt" : "b.txt"), i);
    EXPECT_EQ(changes.changedSince(*mark, open.fd()).kind, Kind::unknown);
}

// Some changes raise no event (a write through a hard link elsewhere): even a folder whose
// events name every change is read whole again once its last whole read is old enough, however
// often it was brought up to date child by child since.
TEST_F(FolderChangesTest, AFolderIsTrustedOnlyForAWhileAfterItsWholeRead)
{
    FolderChanges changes;
    const OpenFolder open(folder());
    const auto mark = changes.watch(open.fd());
    ASSERT_TRUE(mark);
    // Taken after the mark was made, so adding trustedFor to it surely reaches the end of the
    // trust. Passing the time in avoids waiting for it.
    const auto now = FolderChanges::Clock::now();
    EXPECT_EQ(changes.changedSince(*mark, open.fd(), now).kind, Kind::nothing);
    EXPECT_EQ(changes.changedSince(*mark, open.fd(), now + FolderChanges::trustedFor).kind,
        Kind::unknown);
    writeFile(file("a.txt"), "more", QIODevice::Append);
    const auto since = changes.changedSince(*mark, open.fd(), now);
    ASSERT_TRUE(since.mark);
    EXPECT_EQ(changes.changedSince(*since.mark, open.fd(), now).kind, Kind::nothing);
    EXPECT_EQ(changes.changedSince(*since.mark, open.fd(), now + FolderChanges::trustedFor).kind,
        Kind::unknown);
}

// A page is sent again without reading its folder while the folder is unchanged, and with only
// the children its events named read again after it changed.
TEST_F(FolderChangesTest, AKeptPageIsBroughtUpToDateWithTheChildrenThatChanged)
{
    // A third file, also reachable from outside the folder: a write there raises no event here.
    writeFile(m_tmp.filePath("outside.txt"), "c", QIODevice::WriteOnly);
    // Both names now lead to the same file, one byte long.
    ASSERT_EQ(::link(QFile::encodeName(m_tmp.filePath("outside.txt")).constData(),
                  QFile::encodeName(file("c.txt")).constData()),
        0);
    BrowserPageCache pages;
    const QStringList path {"folder"};
    int renders = 0;
    // Counts its calls, so the test can tell a page sent again from one built anew. The text shows
    // a folder as "sub/" and a file as "a.txt:1", its name and size, which makes stale entries
    // visible.
    const BrowserPageCache::Render render = [&](std::vector<BrowserEntry> entries) {
        ++renders;
        sortBrowserEntries(entries);
        std::string page;
        for (const BrowserEntry &entry : entries)
            page += entry.name + (entry.isDirectory ? "/" : ":" + std::to_string(entry.size)) + " ";
        return page;
    };
    const auto current = [&]() -> std::string {
        // The folder is opened anew for each request. Without a usable kept page the cache returns
        // nothing, shown here as "(read whole)".
        const OpenFolder open(folder());
        const auto page = pages.currentPage(path, open.fd(), render);
        return page ? *page : "(read whole)";
    };
    const auto readWhole = [&] {
        const int fd = ::open(QFile::encodeName(folder()).constData(), O_RDONLY | O_DIRECTORY);
        // The watch has to start before the folder is read. A change made during the read is then
        // reported later, while with the opposite order it could be missed.
        auto watch = pages.watch(fd);
        ASSERT_TRUE(watch);
        pages.page(path, readBrowserFolder(fd), render, std::move(watch));
    };
    EXPECT_EQ(current(), "(read whole)");
    readWhole();
    EXPECT_EQ(current(), "sub/ a.txt:1 c.txt:1 ");
    EXPECT_EQ(renders, 1);
    // Pages are kept by path, so the same open folder under another path finds none.
    EXPECT_FALSE(pages.currentPage({"other"}, OpenFolder(folder()).fd(), render));

    writeFile(file("a.txt"), "grown", QIODevice::Append);
    writeFile(m_tmp.filePath("outside.txt"), "grown", QIODevice::Append);
    // Both files grew from 1 to 6 bytes, but only a.txt raised an event here. That c.txt still
    // shows 1 proves that the other children were not read again.
    EXPECT_EQ(current(), "sub/ a.txt:6 c.txt:1 ");
    EXPECT_EQ(renders, 2);
    ASSERT_TRUE(QFile::rename(file("a.txt"), file("b.txt")));
    ASSERT_TRUE(QDir(folder()).mkdir("new"));
    ASSERT_TRUE(QFile::remove(m_tmp.filePath("outside.txt")));
    ASSERT_TRUE(QFile::remove(file("c.txt")));
    // Several changes are taken in by one update: b.txt appears with the 6 bytes of a.txt, c.txt
    // is gone, and the new folder is sorted in.
    EXPECT_EQ(current(), "new/ sub/ b.txt:6 ");
    // Read again unchanged, a child leaves the kept page as it was.
    setTimes(file("b.txt"), QFileInfo(file("b.txt")).lastModified().toSecsSinceEpoch());
    // The event makes the cache read b.txt again, but its entry comes out equal, so render must
    // not be called.
    const int before = renders;
    EXPECT_EQ(current(), "new/ sub/ b.txt:6 ");
    EXPECT_EQ(renders, before);
}

} // namespace
