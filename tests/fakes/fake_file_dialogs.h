/*
 * Stands in for the file dialogs: a test sets the answers or a failure beforehand, and no call
 * waits. Calls log their arguments before anything is thrown, so a failing dialog still shows up
 * in the records.
 */
#pragma once

#include "platform/dialogs/file_dialogs.h"

#include <exception>

// Dialogs answered in advance; every call records its title. Answers are returned as copies:
// QCoro moves from an lvalue given to co_return.
class FakeFileDialogs : public FileDialogs
{
public:
    QCoro::Task<QStringList> openFiles(QString title) override
    {
        titles.append(title);
        throwIfFailing();
        co_return QStringList(files);
    }
    QCoro::Task<std::optional<QString>> pickFolder(QString title) override
    {
        titles.append(title);
        throwIfFailing();
        co_return std::optional<QString>(folder);
    }
    QCoro::Task<std::optional<QString>> pickSaveFolder(QString title) override
    {
        titles.append(title);
        throwIfFailing();
        co_return std::optional<QString>(folder);
    }
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString proposedName) override
    {
        titles.append(title);
        proposedNames.append(proposedName);
        throwIfFailing();
        co_return std::optional<QString>(savePath);
    }

    QStringList files;
    // Answers both pickFolder and pickSaveFolder; only the recorded title tells the two calls
    // apart.
    std::optional<QString> folder;
    std::optional<QString> savePath;
    // While this is set, all four dialogs throw it; null lets the answers through.
    std::exception_ptr failure;
    QStringList titles;
    QStringList proposedNames;

private:
    void throwIfFailing()
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};
