#pragma once

#include "platform/dialogs/file_dialogs.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QQmlEngine;
class QUrl;
class QWindow;

// The path a save dialog's answer names, from its selectedFile and currentFolder; empty when it
// names no local file.
QString chosenSavePath(const QUrl &selectedFile, const QUrl &currentFolder);

class DialogTurns;

// One dialog's turn; the next dialog may open once it goes.
class DialogTurn
{
public:
    explicit DialogTurn(DialogTurns *turns);
    DialogTurn(DialogTurn &&other) noexcept;
    DialogTurn &operator=(DialogTurn &&) = delete;
    ~DialogTurn();

private:
    QPointer<DialogTurns> m_turns;
};

// Hands dialogs their turns in the order they were asked for, so that a dialog asked for while
// another is open waits instead of covering it.
class DialogTurns : public QObject
{
    Q_OBJECT
public:
    QCoro::Task<DialogTurn> take();

signals:
    void advanced();

private:
    friend class DialogTurn;
    void finish();

    quint64 m_nextTicket = 0;
    quint64 m_served = 0;
};

// The dialogs of QtQuick.Dialogs: the desktop's native dialogs where the platform theme has
// them, Qt Quick's own otherwise. One is open at a time; the others wait their turn in order.
class QuickFileDialogs : public FileDialogs
{
public:
    // The dialogs are modal to the given window (the main window).
    QuickFileDialogs(QQmlEngine &engine, QWindow *window);
    ~QuickFileDialogs() override;

    QCoro::Task<QStringList> openFiles(QString title) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString title) override;
    QCoro::Task<std::optional<QString>> pickSaveFolder(QString title) override;
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString proposedName) override;

private:
    QPointer<QQmlEngine> m_engine;
    QPointer<QWindow> m_window;
    std::unique_ptr<DialogTurns> m_turns;
};
