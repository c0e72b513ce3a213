#pragma once

class BrowserLauncher;
class Clipboard;
class DownloadSaver;
class FolderPickerService;
class InternetSessionStarter;
class LanShareStarter;
class QQmlEngine;
class QWindow;

// The services the sharing screens use. The entry installs the desktop ones; tests install
// fakes. The objects live as long as the application.
struct SharingServices
{
    FolderPickerService *folderPicker = nullptr;
    LanShareStarter *lanShareStarter = nullptr;
    BrowserLauncher *browser = nullptr;
    Clipboard *clipboard = nullptr;
    InternetSessionStarter *internetSessions = nullptr;
    DownloadSaver *downloadSaver = nullptr;

    // What a screen created from QML uses.
    static const SharingServices &current();
    static void install(const SharingServices &services);
};

// Creates the desktop services (dialogs modal to the main window) and installs them.
void installNativeSharingServices(QQmlEngine &engine, QWindow *mainWindow);
