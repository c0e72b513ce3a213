// Renders every screen of Tavilo Share, light and dark, at the desktop window size and at a
// phone-like width, into PNG files:
//   tavilo-screenshots [output-folder [scene-prefix]]   (default: "screenshots", every scene)
// Screens are reached the way a user reaches them: by pressing the controls.
#include "main/app_entry.h"
#include "scripted_sessions.h"
#include "support/quick_object_finder.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <cstdio>
#include <functional>
#include <unistd.h>

// A statically linked QML plugin has to be named in the code, or the linker may leave it out and
// the module's screens with it.
Q_IMPORT_QML_PLUGIN(TaviloSharePlugin)

namespace {

// A fixed pause after a step, giving animations time to finish before the next click or the
// capture.
constexpr int settleMs = 700;
// The upper limit for waits that poll a condition; they end as soon as the condition holds.
constexpr int waitMs = 5000;
// The website screen loads for at most this long before it is captured.
constexpr int websiteLoadMs = 4000;
// A scripted download runs this long before it is captured, so that its speed shows.
constexpr int downloadRunMs = 2500;

struct WindowSize
{
    const char *name;
    QSize size;
};

const WindowSize windowSizes[] = {{"desktop", QSize(1280, 720)}, {"phone", QSize(390, 844)}};

// Runs one instance of the application for one picture. Each Driver has its own engine and window,
// so a scene does not begin on a screen that an earlier one left open. The methods use window
// without checking it, so the caller must test it for null after construction.
class Driver
{
public:
    explicit Driver(QSize size, bool dark)
    {
        window = startApplication(engine);
        if (!window)
            return;
        window->resize(size);
        window->show();
        if (!QTest::qWaitForWindowExposed(window))
            std::fputs("the window was not exposed\n", stderr);
        // Dark mode is switched by calling the function in the window's own QML scope, which is
        // why it waits until the window exists.
        if (dark)
            evaluate("setDarkMode(true)");
    }

    void evaluate(const QString &script)
    {
        // With the window as scope object and its context, names such as navigator and setDarkMode
        // resolve as they do inside the window's QML. An error is only printed, so the scene goes
        // on and a picture is still taken.
        QQmlExpression expression(qmlContext(window), window, script);
        expression.evaluate();
        if (expression.hasError())
            std::fprintf(stderr, "%s\n", qPrintable(expression.error().toString()));
    }

    QQuickItem *find(const QString &name)
    {
        return qobject_cast<QQuickItem *>(findQuickObject(window, name));
    }

    // Presses a control by its object name. A control that does not appear within waitMs is
    // reported and skipped, and the scene continues with its next step.
    void click(const QString &name)
    {
        QQuickItem *item = nullptr;
        // The lookup is repeated on every poll because a screen may create the control only after
        // the previous click. Success means item is set and visible.
        if (!QTest::qWaitFor([&] { return (item = find(name)) && item->isVisible(); }, waitMs)) {
            std::fprintf(stderr, "no control %s\n", qPrintable(name));
            return;
        }
        // The click takes window coordinates, while width and height are the item's own. A 100 by
        // 40 control whose corner lies at (20, 300) is pressed at (70, 320).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        QTest::qWait(settleMs);
    }

    void landing()
    {
        // A null target makes StackView replace everything on the stack, so the landing screen
        // becomes its only entry whatever was open before.
        evaluate("navigator.replace(null, 'qrc:/TaviloShare/screens/LandingScreen.qml', "
                 "{ setDarkMode: setDarkMode }, StackView.Immediate)");
        QTest::qWait(settleMs);
    }

    // Opens the Internet session screen over the landing screen with a scripted session.
    void internetSession(QObject *session, const QString &selectionLabel = {})
    {
        landing();
        // Must be set before the push, since the script finds the session by this name. The label
        // is pasted into a quoted JavaScript string, so it must hold no single quote or backslash.
        engine.rootContext()->setContextProperty("scriptedSession", session);
        evaluate(
            QStringLiteral("navigator.push('qrc:/TaviloShare/screens/InternetSessionScreen.qml', "
                           "{session: scriptedSession, selectionLabel: '%1'})")
                .arg(selectionLabel));
        // A click while the screen still slides in would land beside its control.
        if (!QTest::qWaitFor([&] { return !navigator()->property("busy").toBool(); }, waitMs))
            std::fputs("the session screen did not come to rest\n", stderr);
        QTest::qWait(settleMs);
    }

    QObject *navigator() const { return window->property("navigator").value<QObject *>(); }

    // Climbs from the named item to the nearest enclosing Flickable and moves it to its end:
    // content 1500 high in a view 844 high gives a contentY of 656. The name only marks where the
    // search starts; if it is not found, nothing scrolls.
    void scrollToEnd(const QString &inside)
    {
        for (QQuickItem *item = find(inside); item; item = item->parentItem())
            if (item->inherits("QQuickFlickable")) {
                item->setProperty(
                    "contentY", item->property("contentHeight").toReal() - item->height());
                break;
            }
        QTest::qWait(settleMs);
    }

    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
};

// The name is matched against the prefix argument and becomes part of the file name; reach brings
// a new Driver to the state to be captured.
struct Scene
{
    const char *name;
    std::function<void(Driver &)> reach;
};

// No scene relies on another having run. "splash" captures the start screen as it comes up, and
// the others begin with landing(), directly or through internetSession().
const Scene scenes[] = {
    {"splash", [](Driver &) { QTest::qWait(1200); }},
    {"landing", [](Driver &d) { d.landing(); }},
    {"landing-menu",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
        }},
    {"how-to",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
            d.click("howToButton");
        }},
    {"about",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
            d.click("aboutButton");
        }},
    {"licences",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
            d.click("aboutButton");
            d.click("viewLicencesButton");
        }},
    {"mode-host",
        [](Driver &d) {
            d.landing();
            d.click("hostButton");
        }},
    {"mode-access",
        [](Driver &d) {
            d.landing();
            d.click("accessButton");
        }},
    {"mode-menu",
        [](Driver &d) {
            d.landing();
            d.click("accessButton");
            d.click("modeMenuButton");
        }},
    {"host-setup",
        [](Driver &d) {
            d.landing();
            d.click("hostButton");
            d.click("internetModeButton");
        }},
    {"access",
        [](Driver &d) {
            d.landing();
            d.click("accessButton");
            d.click("internetModeButton");
        }},
    {"internet-host-waiting",
        [](Driver &d) { d.internetSession(scripted::hostSession(false), "Trip"); }},
    {"internet-host-connected",
        [](Driver &d) {
            d.internetSession(scripted::hostSession(true), "Trip");
            d.scrollToEnd("internetJoinUrl");
        }},
    {"internet-host-qr",
        [](Driver &d) {
            d.internetSession(scripted::hostSession(false), "Trip");
            d.click("showInternetQrButton");
        }},
    {"internet-host-stop",
        [](Driver &d) {
            d.internetSession(scripted::hostSession(true), "Trip");
            d.click("stopInternetSharingAppBarButton");
        }},
    {"internet-guest-connecting",
        [](Driver &d) { d.internetSession(scripted::guestSession(false, false)); }},
    {"internet-guest-waiting-for-files",
        [](Driver &d) { d.internetSession(scripted::guestSession(true, false)); }},
    {"internet-guest-files",
        [](Driver &d) {
            d.internetSession(scripted::guestSession(true, true));
            d.click("fileCheckBox_f1");
            d.click("fileCheckBox_f3");
        }},
    {"internet-guest-downloading",
        [](Driver &d) {
            d.internetSession(scripted::guestSession(true, true));
            d.click("fileAction_f2");
            // The click comes first, so the file has been asked for when its data arrives. 2621440
            // of 10485760 bytes shows the download at 25 percent.
            scripted::startSending("f2", 10485760, 2621440);
            QTest::qWait(downloadRunMs);
        }},
    {"internet-guest-paused",
        [](Driver &d) {
            d.internetSession(scripted::guestSession(true, true));
            d.click("fileAction_f2");
            scripted::startSending("f2", 10485760, 4194304);
            QTest::qWait(downloadRunMs);
            // Presses the same control a second time, with 4194304 of 10485760 bytes received, so
            // the picture stands at 40 percent.
            d.click("fileAction_f2");
        }},
    {"internet-guest-failed",
        [](Driver &d) {
            d.internetSession(scripted::guestSession(true, true));
            d.click("fileAction_f2");
            scripted::startSending("f2", 10485760, 2621440);
            // The end is announced 7864320 bytes short of the size given in fileStart, which is
            // how this scene brings about the failure.
            scripted::endFile("f2");
            QTest::qWait(settleMs);
        }},
    {"internet-guest-closed",
        [](Driver &d) {
            d.internetSession(scripted::guestSession(true, true));
            scripted::closeSession();
            QTest::qWait(settleMs);
        }},
    {"downloads",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
            d.click("downloadsButton");
        }},
    {"downloads-end",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
            d.click("downloadsButton");
            d.scrollToEnd("webCard");
        }},
    {"website",
        [](Driver &d) {
            d.landing();
            d.click("menuButton");
            d.click("downloadsButton");
            d.click("officialWebsiteButton");
            QTest::qWait(websiteLoadMs);
        }},
};

// Chromium refuses to start its sandbox as root. Name lookups fail locally, so the website
// screen is captured without any traffic leaving the machine.
void prepareWebEngine()
{
    // A value already set by the caller is left alone here, whereas the Chromium flags below are
    // replaced.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--host-resolver-rules=\"MAP * ~NOTFOUND\"");
}

} // namespace

int main(int argc, char *argv[])
{
    // The order matters: the environment has to be in place before Chromium reads it, and
    // QtWebEngineQuick::initialize() has to run before the application object is created.
    prepareWebEngine();
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    const QString outputDir
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    const QString scenePrefix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!QDir().mkpath(outputDir)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(outputDir));
        return 1;
    }

    int failures = 0;
    for (const bool dark : {false, true}) {
        for (const WindowSize &size : windowSizes) {
            for (const Scene &scene : scenes) {
                // An empty prefix matches every scene. "landing" also takes in "landing-menu", so
                // a prefix can select a whole group.
                if (!QString::fromLatin1(scene.name).startsWith(scenePrefix))
                    continue;
                Driver driver(size.size, dark);
                // Without a window no scene could be captured, so this ends the run, unlike a
                // failed save, which is counted while the rest go on.
                if (!driver.window)
                    return 1;
                scene.reach(driver);
                // Gives names such as screenshots/about-dark-phone.png. Passing all parts in one
                // arg() call keeps a percent sign in the folder name from being taken for a
                // placeholder.
                const QString file = QStringLiteral("%1/%2-%3-%4.png")
                                         .arg(outputDir, QString::fromLatin1(scene.name),
                                             QString::fromLatin1(dark ? "dark" : "light"),
                                             QString::fromLatin1(size.name));
                if (!driver.window->grabWindow().save(file)) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                    ++failures;
                    continue;
                }
                std::printf("%s\n", qPrintable(file));
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
