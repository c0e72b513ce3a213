/*
 * Builds real folders on disk and checks what the folder reader reports for them: files,
 * sub-folders, links, a pipe and names no request could carry. Most listings go through
 * listFolder, which opens a path as a share root and hands its descriptor to readBrowserFolder.
 * Where rows are checked by position, sortBrowserEntries has to run first. The last test reads
 * single files by path instead, including one that does not exist.
 */
#include "domain/errors.h"
#include "services/lan/host_server_listing_folder.h"
#include "services/lan/share_root.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failed assertion returns from this helper only; the calling test goes on and meets the missing
// file in its own checks.
void writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(QByteArray(size, 'x'));
}

// The empty name list opens the root itself. A missing folder makes this throw, which
// EmptyAndMissingFolders relies on.
std::vector<BrowserEntry> listFolder(const QString &path)
{
    return readBrowserFolder(ShareRoot(path).openDirectory({}).fd);
}

// The pointer leads into the caller's vector, so it holds only until that vector is changed;
// nullptr means no entry has the name.
const BrowserEntry *find(const std::vector<BrowserEntry> &entries, std::string_view name)
{
    const auto it = std::find_if(entries.begin(), entries.end(),
        [&](const BrowserEntry &entry) { return entry.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

TEST(BrowserFolder, ListsFilesAndFoldersButNoLinksOrUnaddressableNames)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir dir(root.path());
    writeFile(dir.filePath("report.pdf"), 1536);
    writeFile(dir.filePath("empty.txt"), 0);
    ASSERT_TRUE(dir.mkdir("photos"));
    // Must not turn up in the result: the count of three below shows that a listing does not
    // descend into sub-folders.
    writeFile(dir.filePath("photos/inside.jpg"), 10);
    QTemporaryDir outside;
    writeFile(outside.filePath("secret.txt"), 5);

    ASSERT_TRUE(QFile::link(dir.filePath("report.pdf"), dir.filePath("link-inside.pdf")));
    ASSERT_TRUE(QFile::link(outside.filePath("secret.txt"), dir.filePath("link-outside.txt")));
    ASSERT_TRUE(QFile::link(dir.filePath("photos"), dir.filePath("link-folder")));
    ASSERT_TRUE(QFile::link(dir.filePath("gone"), dir.filePath("dangling")));
    // A pipe is neither a file nor a folder, so it gets no row.
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
    // A backslash is legal in a Linux file name, but request paths are split at it, so a row for
    // this file would lead nowhere.
    writeFile(dir.filePath("back\\slash.txt"), 1);
    // The single byte E9 is not valid UTF-8, so the file is made with plain system calls on bytes
    // rather than through QFile.
    const QByteArray latin1Name = QFile::encodeName(dir.path()) + "/caf\xe9.txt";
    const int fd = ::open(latin1Name.constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::int64_t modified = 1600000000;
    // Sets access and modification time to a whole second, after the file is written, so that
    // modifiedSecs can be compared exactly.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(dir.filePath("report.pdf")).constData(), times,
                  AT_SYMLINK_NOFOLLOW),
        0);

    std::vector<BrowserEntry> entries = listFolder(dir.path());
    sortBrowserEntries(entries);

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "photos");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "empty.txt");
    EXPECT_EQ(entries[1].size, 0u);
    const BrowserEntry *report = find(entries, "report.pdf");
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->isDirectory);
    EXPECT_EQ(report->size, 1536u);
    EXPECT_EQ(report->modifiedSecs, modified);
    // Qt cannot name this file, so the temporary folder could not remove it.
    ::unlink(latin1Name.constData());
}

TEST(BrowserFolder, LargeFolderListsEveryChildOnce)
{
    // Enough children that their status is read by several threads.
    constexpr int fileCount = 1500;
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir dir(root.path());
    // Sizes run from 0 to 6 by file number, so f10 has 3 bytes; a status stored with the wrong
    // name is likely to show as a wrong size.
    for (int i = 0; i < fileCount; ++i)
        writeFile(dir.filePath(QStringLiteral("f%1").arg(i)), i % 7);
    ASSERT_TRUE(dir.mkdir("sub"));
    ASSERT_TRUE(QFile::link(dir.filePath("f1"), dir.filePath("link")));

    std::vector<BrowserEntry> entries = listFolder(dir.path());
    // 1500 files plus the folder sub; the link is not counted.
    ASSERT_EQ(entries.size(), std::size_t(fileCount + 1));
    sortBrowserEntries(entries);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_TRUE(entries[0].isDirectory);
    std::vector<bool> seen(fileCount, false);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Dropping the leading f leaves the number: f1499 gives 1499. With the exact count above
        // and no number seen twice, no file can be absent.
        const int number = std::stoi(entries[i].name.substr(1));
        ASSERT_FALSE(seen[number]) << entries[i].name;
        seen[number] = true;
        EXPECT_EQ(entries[i].size, std::uint64_t(number % 7)) << entries[i].name;
        EXPECT_FALSE(entries[i].isDirectory);
    }
}

TEST(BrowserFolder, EmptyAndMissingFolders)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    EXPECT_TRUE(listFolder(root.path()).empty());
    EXPECT_THROW(listFolder(root.filePath("missing")), FileSystemError);
    writeFile(root.filePath("plain.txt"), 3);
    EXPECT_THROW(ShareRoot(root.path()).openDirectory({"plain.txt"}), FileSystemError);
}

TEST(BrowserFolder, FileShareEntryOfAVanishedFile)
{
    QTemporaryDir root;
    writeFile(root.filePath("here.bin"), 2048);
    // The entry takes its name from the first argument and its size from the path, so a file can
    // be listed under another name than it has on disk.
    const BrowserEntry present = readBrowserFile("here (2).bin", root.filePath("here.bin"));
    EXPECT_EQ(present.name, "here (2).bin");
    EXPECT_EQ(present.size, 2048u);
    EXPECT_GT(present.modifiedSecs, 0);
    // A file that has gone still gives a file entry of size 0 instead of an exception, so one lost
    // file does not spoil the list.
    const BrowserEntry gone = readBrowserFile("gone.bin", root.filePath("gone.bin"));
    EXPECT_EQ(gone.name, "gone.bin");
    EXPECT_FALSE(gone.isDirectory);
    EXPECT_EQ(gone.size, 0u);
}

} // namespace
