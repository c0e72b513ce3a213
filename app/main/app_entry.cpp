/*
 * Sets process-wide state first, then loads the root QML and attaches the native sharing services
 * to its window.
 */
#include "main/app_entry.h"

#include "platform/firebase/firebase_options.h"
#include "screens/sharing_services.h"

#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace {

// The module lives in the resources under its URI; Qt 6.4 does not search there by itself.
const char moduleImportPath[] = "qrc:/";
const char rootUrl[] = "qrc:/TaviloShare/main/TaviloShareApp.qml";

} // namespace

QQuickWindow *startApplication(QQmlApplicationEngine &engine)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    FirebaseApp::initializeApp(DefaultFirebaseOptions::currentPlatform());

    // Must come before load(), which resolves the root's imports.
    engine.addImportPath(QString::fromLatin1(moduleImportPath));
    engine.load(QUrl(QString::fromLatin1(rootUrl)));
    const QList<QObject *> roots = engine.rootObjects();
    // A failed load leaves the list empty and a root that is no window casts to null; both return
    // nullptr, with no services installed.
    QQuickWindow *window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (window)
        installNativeSharingServices(engine, window);
    return window;
}
