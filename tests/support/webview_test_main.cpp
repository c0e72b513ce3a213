#include "isolated_settings.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <gtest/gtest.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(TaviloSharePlugin)

#ifdef __SANITIZE_ADDRESS__
// The web engine's own code frees some objects through a base of another size; that mismatch is
// the library's, and reporting it would stop every web view test before ours run. Whole stacks
// would slow the engine past the tests' time limits.
extern "C" const char *__asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// What the web engine and the libraries under it keep until exit; none of it is allocated by us.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libdbus-1.so\nleak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n";
}
#endif

// Web views need a real display (xvfb-run in CI) and the engine set up before the application.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Chromium refuses its sandbox as root.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    IsolatedSettings::install();
    return RUN_ALL_TESTS();
}
