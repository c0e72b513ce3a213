#include "platform_setup.h"

#include <QByteArray>
#include <QtGlobal>
#include <unistd.h>

struct PlatformSetup::State
{
};

PlatformSetup::PlatformSetup(int &, char **&)
{
    // Chromium refuses to start its sandbox as root; the web views then run without it.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

PlatformSetup::~PlatformSetup() = default;

void PlatformSetup::prepareWindow(QWindow &) { }
