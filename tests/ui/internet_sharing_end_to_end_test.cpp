/*
 * Runs a whole Internet share in one process: a host window and a guest window meet through a
 * local backend and connect over real peer connections on loopback. SetUp points the process at
 * that backend and installs the services both windows share, and shareAndJoin() takes them from
 * the landing screen to a connected session. The tests then download through the guest's screen
 * and compare the saved file with what was written. Only the folder picker, the save dialog and
 * the clipboard are fakes.
 */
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
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <iostream>

namespace {

// For waits that span the connection or a transfer; stepMs is for a single step on a screen.
constexpr int handshakeMs = 60000;
constexpr int stepMs = 15000;

// The process's peak resident memory, from the kernel's own count.
qint64 peakMemoryKb()
{
    // This file exists on Linux only. Where it cannot be opened, or has no such line, the result
    // is -1.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For a line such as "VmHWM:   204800 kB", mid(6) drops the label, trimming drops the
        // spaces, and the first word gives 204800, which the caller prints as 200 MB.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The file cards that exist below item.
int cardsIn(QQuickItem *item)
{
    // Counts the item itself and then everything below it in the visual tree, which is where a
    // list keeps the rows it has made.
    int cards = item->objectName().startsWith(QLatin1String("fileCard_")) ? 1 : 0;
    for (QQuickItem *child : item->childItems())
        cards += cardsIn(child);
    return cards;
}

// A missing or unreadable file gives the same empty result as an empty one, so callers can poll a
// path before the download has created it.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One window of the application, as a user sees it.
struct AppWindow
{
    // A constructor cannot report failure by a return value: without a window the driver stays
    // null too, and SetUp checks the window before anything uses the driver.
    AppWindow()
    {
        window = startApplication(engine);
        if (!window)
            return;
        window->resize(1000, 1400);
        window->show();
        driver = std::make_unique<QuickDriver>(window);
    }
    // An absent item reads as an empty text, so this can be used in wait conditions and failure
    // messages while a screen is still changing.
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
    // Makes four pictures for a name, from internet-host-light-1000.png to
    // internet-host-dark-390.png. The pause after each resize lets the layout and the colours
    // settle.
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
    // Puts back the light theme and the earlier size, so the steps that follow do not run in the
    // phone layout.
    app.driver->evaluate("setDarkMode(false)");
    app.window->resize(size);
}

// Host and guest in one process, each with its own window of real screens, meeting through the
// local backend and joined by real webrtcbin peers on 127.0.0.1.
class InternetSharingEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        // The call returns an optional error, so an empty result means the framework is ready.
        ASSERT_FALSE(initializeMediaFramework().has_value());
        // The backend is started before its address is read into the two variables below.
        backend.start();
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", backend.emulatorHost().toUtf8());
        qputenv("FIREBASE_DATABASE_EMULATOR_HOST", backend.emulatorHost().toUtf8());
        // The runner gives the application its one network manager; this test is the runner.
        FirebaseApp::setNetworkAccessManager(&network);
        InternetMatchmaker::setPeerConnectionFactory([] {
            return createGstPeerConnection({{}, {QStringLiteral("127.0.0.1")}});
        });
        saver = std::make_unique<NativeDownloadSaver>(saveDialog);
        // The services are installed once for the process, so both windows use the same set: the
        // host's setup takes its folder from the picker, and the guest's download goes through the
        // saver.
        SharingServices::install({.folderPicker = &picker,
            .clipboard = &clipboard,
            .internetSessions = &sessions,
            .downloadSaver = saver.get()});
        // The windows were opened by the members' constructors, before SetUp ran; their success is
        // checked here, before any screen is driven.
        ASSERT_NE(host.window, nullptr);
        ASSERT_NE(guest.window, nullptr);
    }

    void TearDown() override
    {
        // The factory and the network manager are set process-wide and would outlast this fixture.
        // They are withdrawn here because TearDown runs before the members, network among them,
        // are destroyed.
        InternetMatchmaker::setPeerConnectionFactory({});
        FirebaseApp::setNetworkAccessManager(nullptr);
        qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        qunsetenv("FIREBASE_DATABASE_EMULATOR_HOST");
    }

    void writeShared(const QString &relativePath, const QByteArray &content)
    {
        const QString path = QDir(shared.path()).filePath(relativePath);
        // The relative path may name folders that do not exist yet, so they are made first. The
        // file is closed, and its content written out, when it goes out of scope.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // The host shares the folder and the guest joins by its link, as users would.
    void shareAndJoin()
    {
        ASSERT_NE(host.driver->waitFor("landingScreen"), nullptr);
        host.driver->evaluate(
            "navigator.push('qrc:/TaviloShare/screens/HostSetupScreen.qml', {mode: 1})");
        ASSERT_TRUE(host.driver->click("chooseFolderEntry"));
        // The fake picker waits for the test: once the screen has asked for a folder, the next
        // line answers with the shared one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.dialogs.empty(); }, stepMs));
        picker.current().resolve(ShareSelection::fromOriginalFolder(shared.path()));
        ASSERT_NE(host.driver->waitFor("selectionEntry"), nullptr);
        ASSERT_TRUE(host.driver->click("continueHostButton"));
        ASSERT_NE(host.driver->waitFor("internetJoinUrl", handshakeMs), nullptr)
            << "the host's session screen did not open: " << host.text("messageText").toStdString();
        // Taken from the label the host sees, so the guest joins with exactly the shown link.
        const QString link = host.text("internetJoinUrl");
        ASSERT_TRUE(link.contains("/join#")) << link.toStdString();
        EXPECT_EQ(host.text("stateTitle"), "Waiting for the other device");

        ASSERT_NE(guest.driver->waitFor("landingScreen"), nullptr);
        guest.driver->evaluate(
            "navigator.push('qrc:/TaviloShare/screens/AccessScreen.qml', {mode: 1})");
        ASSERT_NE(guest.driver->waitFor("shareUrlField"), nullptr);
        // The link is set in the screen's state without typing, and stands in a single-quoted
        // script string.
        guest.driver->evaluate(
            QStringLiteral("navigator.currentItem.screenState.url = '%1'").arg(link));
        ASSERT_TRUE(guest.driver->click("connectShareButton"));
        // Started right after the click, so the large test can report the time from CONNECT to the
        // complete list.
        sinceConnect.start();
        // File ids count from f1, so the first file's button shows that the list has arrived.
        ASSERT_NE(guest.driver->waitFor("fileAction_f1", handshakeMs), nullptr)
            << "the guest's screen did not list the files";
        EXPECT_EQ(guest.text("stateTitle"), "Direct connection established");
        // Under the title, the path ICE selected: two peers on loopback meet directly.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return guest.text("connectionDetail") == "Direct connection"; }, stepMs))
            << guest.text("connectionDetail").toStdString();
        // The landing screen and the session make 2; a session pushed on top of the access screen
        // would make 3.
        EXPECT_EQ(guest.driver->evaluate("navigator.depth").toInt(), 2)
            << "the access screen stayed below";
    }

    // Reads the state of the screen on top, so it is meaningful only while that is the session
    // screen.
    static int fileCount(const AppWindow &window)
    {
        return window.driver->evaluate("navigator.currentItem.screenState.fileCount").toInt();
    }

    // The backend, the network manager and the folders are declared before the windows and are
    // therefore destroyed after them.
    DevBackend backend;
    QNetworkAccessManager network;
    QElapsedTimer sinceConnect;
    QTemporaryDir shared;
    QTemporaryDir saved;
    AppWindow host;
    AppWindow guest;
    FakeFolderPicker picker;
    FakeFileDialogs saveDialog;
    std::unique_ptr<NativeDownloadSaver> saver;
    FakeClipboard clipboard;
    NativeInternetSessionStarter sessions;
};

TEST_F(InternetSharingEndToEnd, HostSharesGuestDownloadsAndStopClosesTheGuest)
{
    // The line has 23 bytes, so 5000 of them make 115,000; the wait below uses that size to tell a
    // partial file from a whole one.
    const QByteArray content = QByteArray("minutes of the meeting\n").repeated(5000);
    writeShared("notes.txt", content);
    const QString savedPath = QDir(saved.path()).filePath("notes copy.txt");
    // The fake dialog answers with this path, so it must be set before the download asks. The name
    // differs from the shared one, which keeps the proposed and the chosen name apart.
    saveDialog.savePath = savedPath;
    shareAndJoin();

    // The host may send its manifest twice (on open and on the guest's ready); let it settle.
    QTest::qWait(500);
    ASSERT_TRUE(guest.driver->click("fileAction_f1"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return readAll(savedPath).size() == content.size(); }, handshakeMs));
    EXPECT_EQ(readAll(savedPath), content);
    // The list has one entry, so the dialog was asked once, and it was offered the host's name for
    // the file.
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
    // Checks the value that makes a window ask, without closing the guest's window, which is still
    // needed for the last check.
    EXPECT_EQ(guest.driver->evaluate("navigator.currentItem.runningShare").toString(), "");

    ASSERT_TRUE(host.driver->click("stopInternetSharingButton"));
    ASSERT_TRUE(host.driver->click("confirmStopInternetButton"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return host.driver->evaluate("navigator.depth").toInt() == 1; }, stepMs));
    // The guest hears of the end over the connection, so its title gets a wait of its own after
    // the host's screen has closed.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return guest.text("stateTitle") == "Session closed"; }, stepMs))
        << guest.text("stateTitle").toStdString();
}

// 100,000 files: the list crosses the channel whole, both windows show it with cards for what is
// on screen only, and a file from its far end downloads.
TEST_F(InternetSharingEndToEnd, AHundredThousandFilesAreListedWholeAndServed)
{
    constexpr int folders = 100;
    constexpr int filesPerFolder = 1000;
    for (int folder = 0; folder < folders; ++folder) {
        // Pads the number to two digits, giving d00 to d99.
        const QString name = QStringLiteral("d%1").arg(folder, 2, 10, QLatin1Char('0'));
        QDir(shared.path()).mkdir(name);
        for (int file = 0; file < filesPerFolder; ++file) {
            QFile entry(
                QDir(shared.path()).filePath(QStringLiteral("%1/%2.txt").arg(name).arg(file)));
            ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
            // Each content is unique across the folders: file 7 in d42 holds 42 * 1000 + 7 =
            // 42007.
            entry.write(QByteArray::number(folder * filesPerFolder + file));
        }
    }
    const QString savedPath = QDir(saved.path()).filePath("last.txt");
    saveDialog.savePath = savedPath;
    // How long the one UI thread of both windows went without turning, for the record.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer tick;
    // The timer shares its thread with both windows. If that thread is held for 800 ms, the next
    // tick comes late, and restart() returns about 800 as the new longest gap.
    QObject::connect(&tick, &QTimer::timeout,
        [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
    // The clock starts before the timer, so the first tick already measures from a valid start.
    sinceTick.start();
    tick.start(10);
    shareAndJoin();
    constexpr int total = folders * filesPerFolder;
    ASSERT_TRUE(QTest::qWaitFor([&] { return fileCount(guest) == total; }, handshakeMs))
        << fileCount(guest) << " files listed";
    EXPECT_EQ(fileCount(host), total);
    // Printed and not asserted, since these figures depend on the machine.
    std::cout << "listed " << sinceConnect.elapsed() << " ms after CONNECT; "
              << "longest UI-thread gap from sharing to listed: " << longestGapMs << " ms; "
              << "peak memory of both windows: " << peakMemoryKb() / 1024 << " MB" << std::endl;
    // Each window holds 100,000 rows but may have fewer than 100 card items, so a list that built
    // a card for each row would fail.
    for (const AppWindow *window : {&host, &guest})
        EXPECT_LT(cardsIn(window->window->contentItem()), 100) << "cards made for unseen rows";
    // With ids counted from f1, the last one is f100000. Its row is far out of view and need not
    // have a card to click, so the download is asked for by id.
    const QString lastId = QStringLiteral("f%1").arg(total);
    guest.driver->evaluate(
        QStringLiteral("navigator.currentItem.screenState.download('%1')").arg(lastId));
    // A file holds five digits at most, so the wait ends at the first content instead of at a
    // known size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readAll(savedPath).isEmpty(); }, handshakeMs))
        << "nothing was saved";
    // Each file holds its own number, and its name is that number within its folder.
    const int number = readAll(savedPath).toInt();
    // A file holding 99999 must be called 999.txt, since 99999 % 1000 = 999. Working from the
    // content avoids fixing which file gets the last id.
    EXPECT_EQ(saveDialog.proposedNames,
        QStringList {QStringLiteral("%1.txt").arg(number % filesPerFolder)});
}

} // namespace
