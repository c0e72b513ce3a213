/*
 * Checks how the native picker turns the result of a file dialog into a share selection, or into
 * none. Each test fills in a fake dialog object, gives it to a picker and waits for the coroutine
 * to finish before looking at the result. The picker works on the test's own fake, so the titles
 * it asked for can be read back from there.
 */
#include "fakes/fake_file_dialogs.h"
#include "fakes/pending.h"
#include "services/files/folder_picker_service.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

TEST(FolderPickerService, FilesKeepTheDialogsOrderAndDropEntriesWithoutPath)
{
    FakeFileDialogs dialogs;
    dialogs.files = {"/b/second.txt", "", "/a/first.txt"};
    NativeFolderPickerService picker(dialogs);

    const auto selection = QCoro::waitFor(picker.pickOriginalFiles());
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->kind(), ShareSelectionKind::Files);
    EXPECT_EQ(selection->filePaths(), QStringList({"/b/second.txt", "/a/first.txt"}));
    // The label counts the two entries that kept a path, not the three the dialog returned.
    EXPECT_EQ(selection->displayName(), "2 selected files");
    EXPECT_EQ(dialogs.titles, QStringList {"Choose files to share"});
}

TEST(FolderPickerService, OneFileIsLabelledByItsName)
{
    FakeFileDialogs dialogs;
    dialogs.files = {"/home/ana/report.pdf"};
    NativeFolderPickerService picker(dialogs);
    EXPECT_EQ(QCoro::waitFor(picker.pickOriginalFiles())->displayName(), "report.pdf");
}

TEST(FolderPickerService, CancelledOrEmptyDialogsGiveNone)
{
    FakeFileDialogs dialogs;
    NativeFolderPickerService picker(dialogs);
    EXPECT_FALSE(QCoro::waitFor(picker.pickOriginalFiles()));
    // Two entries without a path are not an empty list, but nothing is left once they are dropped.
    // The result must then be none, not a selection of zero files.
    dialogs.files = {"", ""};
    EXPECT_FALSE(QCoro::waitFor(picker.pickOriginalFiles()));
    EXPECT_FALSE(QCoro::waitFor(picker.pickOriginalFolder()));
}

TEST(FolderPickerService, FolderBecomesAFolderSelection)
{
    FakeFileDialogs dialogs;
    dialogs.folder = "/home/ana/Photos";
    NativeFolderPickerService picker(dialogs);

    const auto selection = QCoro::waitFor(picker.pickOriginalFolder());
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->kind(), ShareSelectionKind::Folder);
    EXPECT_EQ(selection->folderPath(), "/home/ana/Photos");
    EXPECT_EQ(dialogs.titles, QStringList {"Choose a folder to share"});
}

TEST(FolderPickerService, DialogErrorsReachTheCallerUnchanged)
{
    FakeFileDialogs dialogs;
    dialogs.failure = std::make_exception_ptr(std::runtime_error("No portal"));
    NativeFolderPickerService picker(dialogs);
    for (std::exception_ptr failure :
        {failureOf(picker.pickOriginalFolder()), failureOf(picker.pickOriginalFiles())}) {
        ASSERT_TRUE(failure);
        try {
            // An exception pointer can only be looked into by rethrowing it. Another type would
            // escape the catch below and fail the test.
            std::rethrow_exception(failure);
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "No portal");
        }
    }
}

} // namespace
