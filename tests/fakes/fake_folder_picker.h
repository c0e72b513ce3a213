/*
 * Counts the requests for files and for a folder, and suspends each on its own pending answer,
 * kept in the order opened, until a test resolves or fails it.
 */
#pragma once

#include "fakes/pending.h"
#include "services/files/folder_picker_service.h"

#include <vector>

// A picker whose dialogs stay open until the test answers them.
class FakeFolderPicker : public FolderPickerService
{
public:
    using Answer = Pending<std::optional<ShareSelection>>;

    QCoro::Task<std::optional<ShareSelection>> pickOriginalFiles() override
    {
        ++filesCalls;
        co_return co_await open();
    }
    QCoro::Task<std::optional<ShareSelection>> pickOriginalFolder() override
    {
        ++folderCalls;
        co_return co_await open();
    }

    // The dialog opened last.
    Answer &current() { return *dialogs.back(); }

    int filesCalls = 0;
    int folderCalls = 0;
    std::vector<std::shared_ptr<Answer>> dialogs;

private:
    QCoro::Task<std::optional<ShareSelection>> open()
    {
        // A copy of the shared pointer, so the awaited answer survives if dialogs reallocates or
        // is cleared.
        auto answer = dialogs.emplace_back(std::make_shared<Answer>());
        co_return co_await answer->wait();
    }
};
