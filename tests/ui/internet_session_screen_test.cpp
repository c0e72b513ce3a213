/*
 * Checks the session screen of an Internet share in the real application window, with the guest
 * played by a fake data channel. Each test calls open() with a scripted session, then works the
 * screen through the driver. One test follows the join link from the label to the clipboard and
 * the painted QR code; the other follows the stop question and counts the closing messages sent on
 * the channel.
 */
#include "fakes/fake_clipboard.h"
#include "fakes/fake_internet_sessions.h"
#include "fakes/quick_driver.h"
#include "main/app_entry.h"
#include "screens/sharing_services.h"

#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int processTimeoutMs = 30000;

// Hands the picture to the zbarimg program as a file and returns what it prints; --raw leaves out
// the symbol type before the text. A picture without a readable code gives an empty string, which
// then fails the caller's comparison.
QString decodeQr(const QImage &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("join-qr.png");
    EXPECT_TRUE(image.save(path));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {"--raw", "-q", "-Sbinary", path});
    zbar.waitForFinished(processTimeoutMs);
    return QString::fromUtf8(zbar.readAllStandardOutput());
}

// The real screen in the real root, over a host session whose guest is played in memory.
class InternetSessionScreenUi : public ::testing::Test
{
protected:
    // Called by each test instead of SetUp, so that a test can set the channel's state before the
    // session is made. The label goes into a single-quoted script string and must not contain a
    // quote.
    void open(std::unique_ptr<InternetPeerSession> session, const QString &label)
    {
        // Software rendering lets the test read back the pixels the user sees.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // The choice of graphics API has to come before the first window is made, so the
        // application starts after it.
        window = startApplication(engine);
        ASSERT_NE(window, nullptr);
        SharingServices::install({.clipboard = &clipboard});
        window->resize(1280, 1400);
        window->show();
        driver = std::make_unique<QuickDriver>(window);
        ASSERT_NE(driver->waitFor("landingScreen"), nullptr);
        // After release() the unique_ptr no longer deletes the session. The name must be set
        // before the push below, which reads testSession.
        engine.rootContext()->setContextProperty("testSession", session.release());
        driver->evaluate(
            QStringLiteral("navigator.push('qrc:/TaviloShare/screens/InternetSessionScreen.qml', "
                           "{session: testSession, selectionLabel: '%1'})")
                .arg(label));
        ASSERT_NE(driver->waitFor("internetSessionScreen"), nullptr);
    }

    // Declared before the engine and therefore destroyed after it, so the channel outlives the
    // screens whose session uses it.
    FakeDataChannel channel;
    FakeClipboard clipboard;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    std::unique_ptr<QuickDriver> driver;
};

TEST_F(InternetSessionScreenUi, JoinLinkShownCopiedAndPaintedAreTheSameText)
{
    ASSERT_FALSE(QStandardPaths::findExecutable("zbarimg").isEmpty()) << "zbar-tools missing";
    open(scriptedSession(true, channel), "Photos");
    const QString shown = driver->waitFor("internetJoinUrl")->property("text").toString();
    EXPECT_EQ(shown, scriptedToken().uri().toString(QUrl::FullyEncoded));

    ASSERT_TRUE(driver->click("copyInternetLinkButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !clipboard.text.isEmpty(); }, 5000));
    EXPECT_EQ(clipboard.text, shown);

    ASSERT_TRUE(driver->click("showInternetQrButton"));
    QQuickItem *qr = driver->waitFor("internetQrCode");
    ASSERT_NE(qr, nullptr);
    QTest::qWait(500);
    // The item's place in the window becomes the cut-out of the picture. toAlignedRect rounds
    // outwards, so edges at 10.4 and 90.2 become 10 and 91 and no part of the code is lost.
    const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
    EXPECT_EQ(decodeQr(window->grabWindow().copy(area.toAlignedRect())), shown);
}

TEST_F(InternetSessionScreenUi, StopAsksFirstThenReturnsToTheFirstScreen)
{
    channel.setState(DataChannelState::Open);
    open(scriptedSession(true, channel), "Photos");
    ASSERT_TRUE(driver->click("stopInternetSharingAppBarButton"));
    ASSERT_TRUE(driver->click("cancelStopInternetButton"));
    // There is no event to wait for when nothing should happen; the pause gives a wrong stop time
    // to show.
    QTest::qWait(300);
    EXPECT_EQ(driver->evaluate("navigator.depth").toInt(), 2) << "CANCEL stopped the share";
    EXPECT_EQ(channel.sentTexts().filter("sessionClosed").size(), 0);

    ASSERT_TRUE(driver->click("stopInternetSharingButton"));
    ASSERT_TRUE(driver->click("confirmStopInternetButton"));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return driver->evaluate("navigator.depth").toInt() == 1; }, 5000));
    // Exactly one message tells the guest of the end; a second one would fail here.
    EXPECT_EQ(channel.sentTexts().filter("sessionClosed").size(), 1);
}

} // namespace
