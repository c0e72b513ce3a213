#include "dev_backend.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_file_dialogs.h"
#include "fakes/fake_folder_picker.h"
#include "fakes/quick_driver.h"
#include "main/app_entry.h"
#include "platform/firebase/firebase_options.h"
#include "platform/webrtc/gst_peer_connection.h"
#include "platform/webrtc/media_framework.h"
#include "screens/sharing_services.h"
#include "services/files/download_saver.h"
#include "services/internet/internet_matchmaker.h"
#include "services/internet/internet_session_starter_native.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int handshakeMs = 60000;
constexpr int stepMs = 15000;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One window of the application, as a user sees it.
struct AppWindow
{
    AppWindow()
    {
        window = startApplication(engine);
        if (!window)
            return;
        window->resize(1000, 1400);
        window->show();
        driver = std::make_unique<QuickDriver>(window);
    }
    QString text(const QString &name) const
    {
        QQuickItem *item = driver->find(name);
        return item ? item->property("text").toString() : QString();
    }

    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    std::unique_ptr<QuickDriver> driver;
};

// With TAVILO_SCREENSHOTS set, the window in light and dark at desktop and phone width.
void saveScreenshots(AppWindow &app, const QString &name)
{
    const QString folder = qEnvironmentVariable("TAVILO_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    const QSize size = app.window->size();
    for (const bool dark : {false, true}) {
        app.driver->evaluate(QStringLiteral("setDarkMode(%1)").arg(dark ? "true" : "false"));
        for (const int width : {1000, 390}) {
            app.window->resize(width, 900);
            QTest::qWait(600);
            app.window->grabWindow().save(QStringLiteral("%1/%2-%3-%4.png")
                                              .arg(folder, name, dark ? "dark" : "light")
                                              .arg(width));
        }
    }
    app.driver->evaluate("setDarkMode(false)");
    app.window->resize(size);
}

// Host and guest in one process, each with its own window of real screens, meeting through the
// local backend and joined by real webrtcbin peers on 127.0.0.1.
TEST(InternetSharingEndToEnd, HostSharesGuestDownloadsAndStopClosesTheGuest)
{
    ASSERT_FALSE(initializeMediaFramework().has_value());
    DevBackend backend;
    backend.start();
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", backend.emulatorHost().toUtf8());
    qputenv("FIREBASE_DATABASE_EMULATOR_HOST", backend.emulatorHost().toUtf8());
    // The runner gives the application its one network manager; this test is the runner here.
    QNetworkAccessManager network;
    FirebaseApp::setNetworkAccessManager(&network);
    InternetMatchmaker::setPeerConnectionFactory([] {
        return createGstPeerConnection({{}, {QStringLiteral("127.0.0.1")}});
    });

    QTemporaryDir shared;
    QTemporaryDir saved;
    const QByteArray content = QByteArray("minutes of the meeting\n").repeated(5000);
    QFile notes(QDir(shared.path()).filePath("notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write(content);
    notes.close();

    AppWindow host;
    AppWindow guest;
    ASSERT_NE(host.window, nullptr);
    ASSERT_NE(guest.window, nullptr);
    FakeFolderPicker picker;
    FakeFileDialogs saveDialog;
    const QString savedPath = QDir(saved.path()).filePath("notes copy.txt");
    saveDialog.savePath = savedPath;
    NativeDownloadSaver saver(saveDialog);
    FakeClipboard clipboard;
    NativeInternetSessionStarter sessions;
    SharingServices::install({.folderPicker = &picker,
        .clipboard = &clipboard,
        .internetSessions = &sessions,
        .downloadSaver = &saver});

    ASSERT_NE(host.driver->waitFor("landingScreen"), nullptr);
    host.driver->evaluate(
        "navigator.push('qrc:/TaviloShare/screens/HostSetupScreen.qml', {mode: 1})");
    ASSERT_TRUE(host.driver->click("chooseFolderEntry"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.dialogs.empty(); }, stepMs));
    picker.current().resolve(ShareSelection::fromOriginalFolder(shared.path()));
    ASSERT_NE(host.driver->waitFor("selectionEntry"), nullptr);
    ASSERT_TRUE(host.driver->click("continueHostButton"));
    ASSERT_NE(host.driver->waitFor("internetJoinUrl", handshakeMs), nullptr)
        << "the host's session screen did not open: " << host.text("messageText").toStdString();
    const QString link = host.text("internetJoinUrl");
    ASSERT_TRUE(link.contains("/join#")) << link.toStdString();
    EXPECT_EQ(host.text("stateTitle"), "Waiting for the other device");

    ASSERT_NE(guest.driver->waitFor("landingScreen"), nullptr);
    guest.driver->evaluate(
        "navigator.push('qrc:/TaviloShare/screens/AccessScreen.qml', {mode: 1})");
    ASSERT_NE(guest.driver->waitFor("shareUrlField"), nullptr);
    guest.driver->evaluate(
        QStringLiteral("navigator.currentItem.screenState.url = '%1'").arg(link));
    ASSERT_TRUE(guest.driver->click("connectShareButton"));
    ASSERT_NE(guest.driver->waitFor("fileAction_f1", handshakeMs), nullptr)
        << "the guest's screen did not list the files";
    EXPECT_EQ(guest.text("stateTitle"), "Direct connection established");
    EXPECT_EQ(guest.driver->evaluate("navigator.depth").toInt(), 2)
        << "the access screen stayed below";

    // The host may send its manifest twice (on open and on the guest's ready); let it settle.
    QTest::qWait(500);
    ASSERT_TRUE(guest.driver->click("fileAction_f1"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return readAll(savedPath).size() == content.size(); }, handshakeMs));
    EXPECT_EQ(readAll(savedPath), content);
    EXPECT_EQ(saveDialog.proposedNames, QStringList({"notes.txt"}));
    // The card says where the file went, with a way to it.
    ASSERT_NE(guest.driver->waitFor("fileSaved_f1"), nullptr);
    EXPECT_EQ(guest.text("fileSaved_f1"), "Saved to " + savedPath);
    EXPECT_NE(guest.driver->find("showInFolder_f1"), nullptr);

    saveScreenshots(host, "internet-host");
    saveScreenshots(guest, "internet-guest");

    // Closing the host's window asks first, naming the share; the guest's window does not ask.
    host.window->close();
    ASSERT_NE(host.driver->waitFor("quitWhileSharingText"), nullptr);
    EXPECT_TRUE(host.text("quitWhileSharingText").contains("stops the Internet share of "))
        << host.text("quitWhileSharingText").toStdString();
    ASSERT_TRUE(host.driver->click("cancelQuitButton"));
    EXPECT_TRUE(host.window->isVisible());
    EXPECT_EQ(guest.driver->evaluate("navigator.currentItem.runningShare").toString(), "");

    ASSERT_TRUE(host.driver->click("stopInternetSharingButton"));
    ASSERT_TRUE(host.driver->click("confirmStopInternetButton"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return host.driver->evaluate("navigator.depth").toInt() == 1; }, stepMs));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return guest.text("stateTitle") == "Session closed"; }, stepMs))
        << guest.text("stateTitle").toStdString();

    InternetMatchmaker::setPeerConnectionFactory({});
    FirebaseApp::setNetworkAccessManager(nullptr);
    qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
    qunsetenv("FIREBASE_DATABASE_EMULATOR_HOST");
}

} // namespace
