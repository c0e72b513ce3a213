#include "main/app_entry.h"
#include "platform/firebase/firebase_options.h"
#include "platform/webrtc/media_framework.h"
#include "platform_setup.h"

#include <QGuiApplication>
#include <QIcon>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(TaviloSharePlugin)

namespace {

constexpr QPoint windowOrigin(10, 10);
constexpr QSize windowSize(1280, 720);

} // namespace

int main(int argc, char *argv[])
{
    PlatformSetup platform(argc, argv);
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tavilo Share"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tavilo Share"));
    // Desktop shells match the window to the installed desktop entry and its icon by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.taviloshare.TaviloShare"));
    QGuiApplication::setWindowIcon(
        QIcon(QStringLiteral(":/TaviloShare/assets/branding/tavilo_share_logo.png")));

    if (const auto failure = initializeMediaFramework())
        std::fprintf(stderr, "`gstreamer` threw an error: %s. Internet mode will not work.\n",
            qPrintable(*failure));

    // The application-wide network manager; Firebase's services use it until it goes.
    QNetworkAccessManager network;
    FirebaseApp::setNetworkAccessManager(&network);
    struct NetworkRelease
    {
        ~NetworkRelease() { FirebaseApp::setNetworkAccessManager(nullptr); }
    } networkRelease;

    QQmlApplicationEngine engine;
    QQuickWindow *window = startApplication(engine);
    if (!window) {
        std::fputs("Failed to create view controller.\n", stderr);
        return 1;
    }

    // The whole root is built before the window appears, so its first frame has content. The
    // geometry is in logical pixels: Qt scales it by each screen's device pixel ratio.
    window->setTitle(QStringLiteral("Tavilo Share"));
    window->setGeometry(QRect(windowOrigin, windowSize));
    platform.prepareWindow(*window);
    window->show();
    const int status = QGuiApplication::exec();
    waitForMediaFrameworkWarmUp(mediaFrameworkWarmUpLimit);
    return status;
}
