/*
 * Keeps one process-wide set of service pointers that is read through current(). The set owns
 * nothing: install() copies bare pointers, so the installer has to keep the objects alive. Until
 * the first install() the pointers are null.
 */
#include "screens/sharing_services.h"

#include "platform/browser/browser_launcher.h"
#include "platform/clipboard/clipboard.h"
#include "platform/dialogs/quick_file_dialogs.h"
#include "services/files/download_saver.h"
#include "services/files/folder_picker_service.h"
#include "services/internet/internet_session_starter_native.h"
#include "services/lan/lan_share_starter_native.h"

#include <memory>

namespace {

SharingServices installed;

} // namespace

const SharingServices &SharingServices::current()
{
    return installed;
}

void SharingServices::install(const SharingServices &services)
{
    installed = services;
}

void installNativeSharingServices(QQmlEngine &engine, QWindow *mainWindow)
{
    // Application-wide: screens come and go, their services stay.
    static std::unique_ptr<QuickFileDialogs> dialogs;
    // Held by pointer because it needs the dialogs, which exist only once the engine and window
    // are passed in.
    static std::unique_ptr<NativeFolderPickerService> folderPicker;
    static std::unique_ptr<NativeDownloadSaver> downloadSaver;
    static SystemBrowserLauncher browser;
    static SystemClipboard clipboard;
    static NativeLanShareStarter lanShareStarter;
    static NativeInternetSessionStarter internetSessions;
    // The dialogs come first, as the two services built next are handed a reference to them.
    dialogs = std::make_unique<QuickFileDialogs>(engine, mainWindow);
    folderPicker = std::make_unique<NativeFolderPickerService>(*dialogs);
    downloadSaver = std::make_unique<NativeDownloadSaver>(*dialogs);
    SharingServices::install({.folderPicker = folderPicker.get(),
        .lanShareStarter = &lanShareStarter,
        .browser = &browser,
        .clipboard = &clipboard,
        .internetSessions = &internetSessions,
        .downloadSaver = downloadSaver.get()});
}
