#pragma once

#include "platform/dialogs/file_dialogs.h"

#include <QPointer>

class QQmlEngine;
class QUrl;
class QWindow;

// The path a save dialog's answer names, from its selectedFile and currentFolder; empty when it
// names no local file.
QString chosenSavePath(const QUrl &selectedFile, const QUrl &currentFolder);

// The dialogs of QtQuick.Dialogs: the desktop's native dialogs where the platform theme has
// them, Qt Quick's own otherwise.
class QuickFileDialogs : public FileDialogs
{
public:
    // The dialogs are modal to the given window (the main window).
    QuickFileDialogs(QQmlEngine &engine, QWindow *window);

    QCoro::Task<QStringList> openFiles(QString title) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString title) override;
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString proposedName) override;

private:
    QPointer<QQmlEngine> m_engine;
    QPointer<QWindow> m_window;
};
