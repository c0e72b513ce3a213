#include "domain/errors.h"
#include "domain/share_selection.h"

#include <gtest/gtest.h>

namespace {

struct LabelCase
{
    const char *name;
    ShareSelection selection;
    QString label;
};

TEST(ShareSelection, Labels)
{
    const LabelCase cases[] = {
        {"OneWindowsFile", ShareSelection::fromOriginalFiles({"C:\\Users\\ana\\report.pdf"}),
         "report.pdf"},
        {"OnePosixFile", ShareSelection::fromOriginalFiles({"/home/ana/report.pdf"}), "report.pdf"},
        {"TwoFiles", ShareSelection::fromOriginalFiles({"/a/x.txt", "/a/y.txt"}),
         "2 selected files"},
        {"ThreeFiles", ShareSelection::fromOriginalFiles({"/a/x", "/b/y", "/c/z"}),
         "3 selected files"},
        {"Folder", ShareSelection::fromOriginalFolder("/home/ana/Photos"), "Photos"},
        {"FolderTrailingBackslash", ShareSelection::fromOriginalFolder("C:\\Users\\ana\\Photos\\"),
         "Photos"},
        {"FolderTrailingSlash", ShareSelection::fromOriginalFolder("/home/ana/Music/"), "Music"},
        {"MixedSeparators", ShareSelection::fromOriginalFolder("D:/Work\\Plans"), "Plans"},
        {"DriveRoot", ShareSelection::fromOriginalFolder("C:\\"), "C:"},
        {"FileSystemRoot", ShareSelection::fromOriginalFolder("/"), "Selected folder"},
        {"EmptyFolderPath", ShareSelection::fromOriginalFolder(""), "Selected folder"},
    };
    for (const LabelCase &c : cases)
        EXPECT_EQ(c.selection.displayName(), c.label) << c.name;
}

TEST(ShareSelection, FolderKeepsItsPathUnchanged)
{
    const auto selection = ShareSelection::fromOriginalFolder("C:\\Users\\ana\\Photos\\");
    EXPECT_EQ(selection.kind(), ShareSelectionKind::Folder);
    EXPECT_EQ(selection.folderPath(), "C:\\Users\\ana\\Photos\\");
    EXPECT_TRUE(selection.filePaths().isEmpty());
}

TEST(ShareSelection, FilesKeepOrderAndCannotBeChangedThroughTheSelection)
{
    QStringList chosen{"/z/last.txt", "/a/first.txt", "/m/middle.txt"};
    const auto selection = ShareSelection::fromOriginalFiles(chosen);
    chosen.clear();

    QStringList handedOut = selection.filePaths();
    handedOut[0] = "/etc/passwd";
    handedOut.append("/etc/shadow");

    EXPECT_EQ(selection.kind(), ShareSelectionKind::Files);
    EXPECT_EQ(selection.filePaths(),
              (QStringList{"/z/last.txt", "/a/first.txt", "/m/middle.txt"}));
}

TEST(ShareSelection, NoFilesIsAnInvalidArgumentNamingTheList)
{
    try {
        ShareSelection::fromOriginalFiles({});
        FAIL() << "an empty list was accepted";
    } catch (const InvalidArgumentError &error) {
        EXPECT_EQ(error.argumentName(), "sourceReferences");
    }
}

TEST(PathBasename, TakesTheLastNonEmptyPiece)
{
    EXPECT_EQ(pathBasename("a\\b/c"), "c");
    EXPECT_EQ(pathBasename("a//b//"), "b");
    EXPECT_EQ(pathBasename("///"), "");
}

} // namespace
