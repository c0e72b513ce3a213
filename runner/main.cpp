#include "main/app_entry.h"
#include "platform/firebase/firebase_options.h"
#include "platform/webrtc/media_framework.h"

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <cstdio>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(TaviloSharePlugin)

namespace {

constexpr QPoint windowOrigin(10, 10);
constexpr QSize windowSize(1280, 720);

// Chromium refuses to start its sandbox as root; the web views then run without it.
void allowWebEngineAsRoot()
{
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

} // namespace

int main(int argc, char *argv[])
{
    allowWebEngineAsRoot();
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tavilo Share"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tavilo Share"));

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

    // The whole root is built before the window appears, so its first frame has content.
    window->setTitle(QStringLiteral("Tavilo Share"));
    window->setGeometry(QRect(windowOrigin, windowSize));
    window->show();
    return QGuiApplication::exec();
}
