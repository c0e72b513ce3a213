#include "platform/browser/browser_launcher.h"

#include <QDesktopServices>

QCoro::Task<bool> SystemBrowserLauncher::open(QUrl url)
{
    co_return QDesktopServices::openUrl(url);
}
