/*
 * Runs the application against a fake camera that shows a QR code and follows the scanned link to
 * the access screen and the browser launcher. The test first writes a generated video and names it
 * in the Chromium flags, which Qt WebEngine reads when it starts, so both steps come before the
 * application. It then replaces the real launcher by a recording fake and drives the screens by
 * object name.
 */
#include "fakes/fake_browser_launcher.h"
#include "fakes/quick_driver.h"
#include "main/app_entry.h"
#include "platform/qr/qr_code.h"
#include "screens/sharing_services.h"

#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int frameWidth = 640;
constexpr int frameHeight = 480;
constexpr int modulePixels = 8;
constexpr int frameCount = 5;
constexpr int scanTimeoutMs = 60000;

// A short camera video (YUV4MPEG2, 4:2:0) showing the code, dark on white, in its middle.
QByteArray qrVideo(const QString &text)
{
    const QrCode code = QrCode::encode(text);
    // 235 and 16 are white and black in video range. The white around the code also gives the
    // scanner the quiet margin it needs.
    QByteArray luma(frameWidth * frameHeight, char(235));
    const int side = code.size() * modulePixels;
    // A code of 41 modules is 328 pixels wide and starts at (640 - 328) / 2 = 156. More than 60
    // modules would not fit the 480 rows, and top would turn negative.
    const int left = (frameWidth - side) / 2;
    const int top = (frameHeight - side) / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (code.isDark(x / modulePixels, y / modulePixels))
                luma[(top + y) * frameWidth + left + x] = char(16);
    // In 4:2:0 each of the two chroma planes has a quarter of the pixels, together half: 153600
    // bytes. The value 128 means no colour.
    const QByteArray chroma(frameWidth * frameHeight / 2, char(128));
    QByteArray video = QByteArray("YUV4MPEG2 W") + QByteArray::number(frameWidth) + " H"
        + QByteArray::number(frameHeight) + " F30:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < frameCount; ++i)
        video += "FRAME\n" + luma + chroma;
    return video;
}

TEST(QrScannerScreen, CameraCodeReachesTheAccessScreenAndOpensTheBrowser)
{
    const QString link = "http://127.0.0.1:45678/s/" + QString(43, 'Q');
    QTemporaryDir dir;
    const QString videoPath = dir.filePath("camera.y4m");
    QFile video(videoPath);
    ASSERT_TRUE(video.open(QIODevice::WriteOnly));
    video.write(qrVideo(link));
    video.close();
    // The fake camera plays the video; the permission prompt stays real and the screen grants it.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
        "--use-fake-device-for-media-stream --use-file-for-fake-video-capture="
            + videoPath.toLocal8Bit());

    QQmlApplicationEngine engine;
    QQuickWindow *window = startApplication(engine);
    ASSERT_NE(window, nullptr);
    FakeBrowserLauncher browser;
    // Installed before the access screen opens, so that the link lands in the fake instead of a
    // real browser.
    SharingServices::install({nullptr, nullptr, &browser, nullptr});
    window->show();
    QuickDriver driver(window);

    // The splash replaces itself by the landing screen first; screens go on top of that.
    ASSERT_NE(driver.waitFor("landingScreen"), nullptr);
    driver.evaluate("navigator.push('qrc:/TaviloShare/screens/AccessScreen.qml', {mode: 0})");
    ASSERT_TRUE(driver.click("scanShareQrButton"));
    ASSERT_NE(driver.waitFor("scannerView"), nullptr);

    // qWaitFor keeps the event loop running, which the camera, the page and the screens need to
    // make progress.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.opened.empty(); }, scanTimeoutMs))
        << "no code reached the access screen";
    EXPECT_EQ(browser.opened.front().toString(), link);
    // The code can be seen in every frame, yet one scan must open the browser just once.
    EXPECT_EQ(browser.opened.size(), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !driver.find("qrScannerScreen"); }, 5000));
    QQuickItem *urlField = driver.find("shareUrlField");
    ASSERT_NE(urlField, nullptr);
    EXPECT_EQ(urlField->property("text").toString(), link);
}

} // namespace
