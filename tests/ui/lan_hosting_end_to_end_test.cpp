/*
 * Takes a LAN share through its whole life with the real server: the host picks a folder, the
 * session screen opens, and curl downloads a file from the address shown. The painted QR code is
 * decoded and must give the same address. The same download is then repeated after a cancelled
 * close, where it must work, and after STOP, where it must fail. At the end the window must close
 * without a question.
 */
#include "fakes/fake_browser_launcher.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_folder_picker.h"
#include "fakes/quick_driver.h"
#include "main/app_entry.h"
#include "screens/sharing_services.h"
#include "services/lan/lan_share_starter_native.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Shorter than the 30 seconds allowed for the process, so a stalled request is ended by curl
// itself, with an exit code to read.
constexpr int curlTimeoutSeconds = 20;
constexpr int processTimeoutMs = 30000;

struct Fetched
{
    int exitCode = -1;
    QByteArray body;
};

// A real HTTP client. The share is reached on loopback: the server listens on every IPv4
// interface, and tests never leave the machine.
Fetched fetch(const QUrl &url)
{
    QProcess curl;
    // With --fail an HTTP error such as 404 ends in a non-zero exit code; without it the server's
    // error page would count as a successful download. -sS hides the progress output but keeps
    // error messages.
    curl.start(QStringLiteral("curl"),
        {"-sS", "--fail", "--max-time", QString::number(curlTimeoutSeconds), url.toString()});
    curl.waitForFinished(processTimeoutMs);
    return {curl.exitCode(), curl.readAllStandardOutput()};
}

QUrl onLoopback(QUrl url)
{
    url.setHost(QStringLiteral("127.0.0.1"));
    return url;
}

// Passes the picture to zbarimg as a file and returns the text it prints, which is empty when no
// code could be read.
QString decodeQr(const QImage &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("screen-qr.png");
    EXPECT_TRUE(image.save(path));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {"--raw", "-q", "-Sbinary", path});
    zbar.waitForFinished(processTimeoutMs);
    return QString::fromUtf8(zbar.readAllStandardOutput());
}

TEST(LanHostingEndToEnd, HostSetupStartsTheRealServerAndStopEndsIt)
{
    // Both tools are checked first, so a missing one is named here and does not look like a wrong
    // QR code or a dead server.
    ASSERT_FALSE(QStandardPaths::findExecutable("zbarimg").isEmpty()) << "zbar-tools missing";
    ASSERT_FALSE(QStandardPaths::findExecutable("curl").isEmpty()) << "curl missing";
    // Software rendering lets the test read back the pixels the user sees.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    QTemporaryDir shared;
    QFile file(QDir(shared.path()).filePath("notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("meeting at nine\n");
    // Closing writes the buffered text to disk before the server is asked for the file.
    file.close();

    QQmlApplicationEngine engine;
    QQuickWindow *window = startApplication(engine);
    ASSERT_NE(window, nullptr);
    FakeFolderPicker picker;
    NativeLanShareStarter starter;
    FakeBrowserLauncher browser;
    FakeClipboard clipboard;
    // The order is folder picker, LAN starter, browser launcher, clipboard. The starter is the
    // real one, so the continue button below opens a real server.
    SharingServices::install({&picker, &starter, &browser, &clipboard});
    window->resize(1280, 1400);
    window->show();
    QuickDriver driver(window);

    // The splash replaces itself by the landing screen first; screens go on top of that.
    ASSERT_NE(driver.waitFor("landingScreen"), nullptr);
    driver.evaluate("navigator.push('qrc:/TaviloShare/screens/HostSetupScreen.qml', {mode: 0})");
    ASSERT_TRUE(driver.click("chooseFolderEntry"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.dialogs.empty(); }, 3000));
    picker.current().resolve(ShareSelection::fromOriginalFolder(shared.path()));
    ASSERT_NE(driver.waitFor("selectionEntry"), nullptr);
    ASSERT_TRUE(driver.click("continueHostButton"));

    // Allows 15 seconds, because the session screen comes only after the server has started.
    QQuickItem *urlBox = driver.waitFor("shareUrl", 15000);
    ASSERT_NE(urlBox, nullptr) << "the host session screen did not open";
    const QUrl url(urlBox->property("text").toString());
    ASSERT_TRUE(url.path().startsWith("/s/")) << url.toString().toStdString();
    // The landing screen and the session screen make 2; a setup screen left between them would
    // make 3.
    EXPECT_EQ(driver.evaluate("navigator.depth").toInt(), 2) << "the setup screen stayed below";

    // The path is relative to the shared folder. The same address is fetched three times in this
    // test, so its result tells whether the share is still up.
    const QUrl download = onLoopback(url.toString() + "/download?path=notes.txt");
    const Fetched fetched = fetch(download);
    EXPECT_EQ(fetched.exitCode, 0);
    EXPECT_EQ(fetched.body, "meeting at nine\n");

    ASSERT_TRUE(driver.click("showQrButton"));
    QTest::qWait(500);
    if (qEnvironmentVariableIsSet("TAVILO_SCREENSHOTS"))
        window->grabWindow().save(qEnvironmentVariable("TAVILO_SCREENSHOTS") + "/qr.png");
    QQuickItem *qr = driver.waitFor("sessionQrCode");
    ASSERT_NE(qr, nullptr);
    QTest::qWait(500);
    const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
    // Cuts the QR code out of the window's picture, so zbarimg sees what a phone's camera would be
    // pointed at.
    const QImage shot = window->grabWindow().copy(area.toAlignedRect());
    EXPECT_EQ(decodeQr(shot), url.toString());
    ASSERT_TRUE(driver.click("closeQrButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !driver.find("qrDialog"); }, 3000));

    // Closing the window asks first, naming the share; cancelling keeps it running.
    window->close();
    QQuickItem *question = driver.waitFor("quitWhileSharingText");
    ASSERT_NE(question, nullptr) << "the window closed without asking";
    // The shared folder is a temporary one, so the name expected in the question is taken from its
    // path at run time.
    EXPECT_EQ(question->property("text").toString(),
        "Closing Tavilo Share stops the LAN share of " + QDir(shared.path()).dirName()
            + ". Guests can no longer download.");
    EXPECT_TRUE(window->isVisible());
    if (qEnvironmentVariableIsSet("TAVILO_SCREENSHOTS")) {
        QTest::qWait(500);
        window->grabWindow().save(qEnvironmentVariable("TAVILO_SCREENSHOTS") + "/quit.png");
    }
    ASSERT_TRUE(driver.click("cancelQuitButton"));
    // The question must be gone before STOP is clicked, so that the click reaches the screen below
    // it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !driver.find("quitWhileSharingDialog"); }, 3000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(fetch(download).exitCode, 0) << "cancelling the close stopped the share";

    ASSERT_TRUE(driver.click("stopSharingButton"));
    ASSERT_TRUE(driver.click("confirmStopButton"));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return driver.evaluate("navigator.depth").toInt() == 1; }, 5000));
    // A refused connection and an HTTP error both give a non-zero code, and either one shows that
    // the file is no longer served.
    EXPECT_NE(fetch(download).exitCode, 0) << "the share still answers after STOP";

    // With nothing running the window closes at once.
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 3000));
    EXPECT_EQ(driver.find("quitWhileSharingDialog"), nullptr);
}

} // namespace
