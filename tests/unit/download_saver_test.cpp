/*
 * Exercises moving a received temporary file to where the user wants it, either to a path from a
 * save dialog or below a chosen folder. The fixture keeps the incoming file and the targets in one
 * temporary folder, and the fake dialogs hand the saver a preset path, folder or failure. The
 * recurring check is that the received file is gone afterwards, whether the save succeeded, was
 * cancelled or failed. A separate test drives moveReplacing between two file systems.
 */
#include "domain/errors.h"
#include "fakes/fake_file_dialogs.h"
#include "fakes/pending.h"
#include "services/files/download_saver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

class DownloadSaverTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test works without its folder.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        received = write("incoming.part", "received bytes");
    }

    // Creates or truncates the file and returns its full path. The QFile closes, and so flushes,
    // on leaving the scope.
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // A file that cannot be opened yields an empty array, which fails any comparison with
    // non-empty expected bytes.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Members are destroyed in reverse order: the saver goes before the dialogs it was built from,
    // and the folder is deleted last.
    QTemporaryDir dir;
    QString received;
    FakeFileDialogs dialogs;
    NativeDownloadSaver saver {dialogs};
};

TEST_F(DownloadSaverTest, AsksWithTheFileNameAndReplacesTheChosenFile)
{
    // The 26 old bytes are replaced by 14, so a save that did not truncate would leave a tail and
    // fail the comparison.
    const QString target = write("report.pdf", "old content that is longer");
    dialogs.savePath = target;

    EXPECT_EQ(QCoro::waitFor(saver.saveDownloadedFile("report.pdf", received)), target);
    EXPECT_EQ(read(target), "received bytes");
    EXPECT_FALSE(QFile::exists(received));
    EXPECT_EQ(dialogs.titles, QStringList {"Save report.pdf"});
    EXPECT_EQ(dialogs.proposedNames, QStringList {"report.pdf"});
}

TEST_F(DownloadSaverTest, CancelWritesNothingAndRemovesTheTemporaryFile)
{
    // No savePath was set, which the fake dialog reports as a cancel.
    EXPECT_EQ(QCoro::waitFor(saver.saveDownloadedFile("report.pdf", received)), std::nullopt);
    EXPECT_FALSE(QFile::exists(received));
    // Hidden files are listed too, so a leftover with a leading dot would also be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(DownloadSaverTest, DialogFailureReachesTheCallerAndRemovesTheTemporaryFile)
{
    dialogs.failure = std::make_exception_ptr(std::runtime_error("Dialog failed"));
    EXPECT_TRUE(failureOf(saver.saveDownloadedFile("report.pdf", received)));
    EXPECT_FALSE(QFile::exists(received));
}

TEST_F(DownloadSaverTest, WriteFailureIsAFileSystemErrorAndRemovesTheReceivedFile)
{
    // The parent folder does not exist, so the target cannot be created there.
    dialogs.savePath = dir.filePath("missing-folder/report.pdf");
    const std::exception_ptr failure = failureOf(saver.saveDownloadedFile("report.pdf", received));
    ASSERT_TRUE(failure) << "saving into a missing folder succeeded";
    try {
        // Rethrowing reveals the type: anything other than a FileSystemError escapes the try block
        // and fails the test.
        std::rethrow_exception(failure);
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.path().toStdString(), dialogs.savePath->toStdString());
        EXPECT_TRUE(error.osError().has_value());
    }
    EXPECT_FALSE(QFile::exists(received));
}

#ifdef Q_OS_UNIX
TEST_F(DownloadSaverTest, SavedFileGetsTheModeOfANewFileOfTheUser)
{
    struct Case
    {
        mode_t umask;
        mode_t expectedMode;
    };
    // A new file gets 0666 without the umask bits: 022 leaves 0644, 002 leaves 0664 and 077 leaves
    // 0600.
    const Case cases[] = {{022, 0644}, {002, 0664}, {077, 0600}};
    // The umask is process-wide and can only be read by setting it, so this call fetches the old
    // value for restoring after the loop.
    const mode_t previous = ::umask(022);
    for (const Case &c : cases) {
        ::umask(c.umask);
        // Received files are private to the user while they arrive.
        const QString incoming = write("incoming-mode.part", "bytes");
        // A plain rename would carry this 0600 over to the target and miss the expected 0644 and
        // 0664.
        ASSERT_TRUE(QFile::setPermissions(incoming, QFile::ReadOwner | QFile::WriteOwner));
        // From the second pass on this file already exists with the previous pass's mode, which
        // must not survive the replacement.
        dialogs.savePath = dir.filePath("saved.bin");
        EXPECT_TRUE(QCoro::waitFor(saver.saveDownloadedFile("saved.bin", incoming)).has_value());
        struct stat saved
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(*dialogs.savePath).constData(), &saved), 0);
        EXPECT_EQ(saved.st_mode & 0777, c.expectedMode) << "umask " << std::oct << c.umask;
    }
    ::umask(previous);
}
#endif

TEST(MoveReplacing, CopiesAcrossFileSystemsAndReplacesTheTarget)
{
    // /dev/shm is a separate tmpfs on Linux, so a rename from the temporary folder fails there.
    QTemporaryDir source;
    // Where /dev/shm is missing or not writable, the folder is invalid and the test is skipped.
    QTemporaryDir other(QStringLiteral("/dev/shm/tavilo-save-XXXXXX"));
    if (!other.isValid())
        GTEST_SKIP() << "no second file system to save into";
    const QString from = source.filePath("in.part");
    QFile in(from);
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.write("across");
    in.close();
    const QString to = other.filePath("out.bin");
    QFile existing(to);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("previous");
    existing.close();

    moveReplacing(from, to);
    QFile out(to);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), "across");
    EXPECT_FALSE(QFile::exists(from));
    // The exact listing also shows that the copy left no helper file beside the target.
    EXPECT_EQ(QDir(other.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"out.bin"});
}

} // namespace

namespace {

TEST_F(DownloadSaverTest, ASelectionGoesBelowTheChosenFolderReplacingNothing)
{
    dialogs.folder = dir.filePath("chosen");
    EXPECT_EQ(QCoro::waitFor(saver.chooseSaveFolder(3)), dir.filePath("chosen"));
    EXPECT_EQ(dialogs.titles, QStringList {"Choose a folder for the 3 files"});
    ASSERT_TRUE(QDir().mkpath(dir.filePath("chosen/docs")));
    const QString taken = write("chosen/docs/a.txt", "already here");

    struct Case
    {
        const char *relativePath;
        const char *savedAs;
    };
    // The order of the rows matters: a.txt exists beforehand, so the first save becomes "a
    // (2).txt", which pushes the second to "a (3).txt". The third needs two folders that do not
    // exist yet.
    const Case cases[] = {
        {"docs/a.txt", "chosen/docs/a (2).txt"},
        {"docs/a.txt", "chosen/docs/a (3).txt"},
        {"new/deep/b.txt", "chosen/new/deep/b.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relativePath);
        // The path doubles as the content, which tells a saved file from the one that was already
        // there.
        const QString incoming = write("incoming.part", c.relativePath);
        EXPECT_EQ(saver.saveIntoFolder(dir.filePath("chosen"), c.relativePath, incoming),
            dir.filePath(c.savedAs));
        EXPECT_EQ(read(dir.filePath(c.savedAs)), c.relativePath);
        EXPECT_FALSE(QFile::exists(incoming));
    }
    EXPECT_EQ(read(taken), "already here");
}

TEST_F(DownloadSaverTest, ASelectionFileWhosePathLeadsOutIsRefusedAndDropped)
{
    // A refusal does not depend on where the path would end up: a/./b stays inside the folder and
    // is still rejected.
    for (const char *path : {"../escape.txt", "/etc/x", "a/./b", "c:\\x"}) {
        SCOPED_TRACE(path);
        const QString incoming = write("incoming.part", "bytes");
        EXPECT_THROW(saver.saveIntoFolder(dir.filePath("chosen"), path, incoming), FileSystemError);
        EXPECT_FALSE(QFile::exists(incoming));
    }
    // This is where chosen/../escape.txt would have landed.
    EXPECT_FALSE(QFile::exists(dir.filePath("escape.txt")));
}

} // namespace
