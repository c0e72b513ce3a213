#include "services/internet/internet_peer_session_spool.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Another process's area, laid out as a spool lays it out: lock file first, then the folder with
// a download in progress. The process either dies at once, leaving its lock file behind as a
// crash does, or stays alive until the returned function releases it.
struct OtherProcessArea
{
    pid_t pid = -1;
    int releaseFd = -1;
    QString partFile;

    void release()
    {
        if (releaseFd >= 0)
            ::close(releaseFd);
        releaseFd = -1;
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~OtherProcessArea() { release(); }
};

void startOtherProcess(
    OtherProcessArea &area, const QString &folder, const QString &name, bool dies)
{
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    area.partFile = QDir(folder).filePath(name + "/download-abcdef.part");
    area.pid = ::fork();
    ASSERT_GE(area.pid, 0);
    if (area.pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        QFile lock(QDir(folder).filePath(name + ".lock"));
        QFile part(area.partFile);
        const bool made = lock.open(QIODevice::NewOnly | QIODevice::ReadWrite)
            && ::flock(lock.handle(), LOCK_EX | LOCK_NB) == 0 && QDir(folder).mkpath(name)
            && part.open(QIODevice::WriteOnly) && part.write("partial") == 7;
        part.close();
        const char status = made ? '1' : '0';
        (void)!::write(ready[1], &status, 1);
        if (!dies) {
            char ignored;
            (void)!::read(hold[0], &ignored, 1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char status = '0';
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(status, '1') << "the other process could not lay out its area";
    area.releaseFd = hold[1];
    if (dies) {
        area.release();
        ASSERT_TRUE(QFile::exists(QDir(folder).filePath(name + ".lock")));
    }
}

TEST(DownloadSpoolTest, StartRemovesWhatCrashedRunsLeftAndNothingInUse)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    OtherProcessArea crashed;
    OtherProcessArea running;
    startOtherProcess(crashed, folder.path(), "spool-crashed", true);
    startOtherProcess(running, folder.path(), "spool-running", false);
    // An area whose lock file is gone too, as when a crash came between the two.
    ASSERT_TRUE(QDir(folder.path()).mkpath("spool-unlocked"));
    // Lock files not yet renamed into place: one a crash left long ago, and one being made by a
    // process that has not locked it yet.
    for (const char *name : {".spool-left", ".spool-new"}) {
        QFile unplaced(folder.filePath(name));
        ASSERT_TRUE(unplaced.open(QIODevice::WriteOnly));
    }
    {
        QFile left(folder.filePath(".spool-left"));
        ASSERT_TRUE(left.open(QIODevice::ReadWrite));
        ASSERT_TRUE(left.setFileTime(
            QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }

    DownloadSpool inUse(folder.path());
    const QString ownFile = inUse.begin();
    // Queued behind the sweep this spool started with.
    inUse.finish(ownFile).waitForFinished();
    {
        // A second session starting in this process sweeps again.
        DownloadSpool sweeper(folder.path());
    }

    EXPECT_FALSE(QFile::exists(crashed.partFile));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("spool-crashed")));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("spool-crashed.lock")));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("spool-unlocked")));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(".spool-left")));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(".spool-new")))
        << "a lock file in the making was taken for a crash's";
    EXPECT_TRUE(QFile::exists(running.partFile));
    EXPECT_TRUE(QFile::exists(ownFile));

    // Once the other process ends, its leftovers are stale as well.
    running.release();
    {
        DownloadSpool sweeper(folder.path());
    }
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("spool-running")));
    EXPECT_TRUE(QFile::exists(ownFile));
}

} // namespace
