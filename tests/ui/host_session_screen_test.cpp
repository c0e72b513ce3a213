/*
 * Checks the session screen of a running share inside the real application window, with a fake
 * server handle in place of a server. SetUp starts the application, installs the fake services and
 * pushes the screen over the landing screen. The tests then act through the driver and read the
 * outcome from the fakes, from the items' text and geometry, and from the navigator's depth.
 */
#include "fakes/fake_browser_launcher.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_lan_share_starter.h"
#include "fakes/quick_driver.h"
#include "main/app_entry.h"
#include "screens/sharing_services.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The root with one session screen on top of the first screen.
class HostSessionScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window = startApplication(engine);
        ASSERT_NE(window, nullptr);
        // The driver member starts with a null window because the real one exists only after
        // startApplication has returned.
        driver = QuickDriver(window);
        // The first two services, the folder picker and the LAN starter, stay null: the tests here
        // begin with a share that already runs.
        SharingServices::install({nullptr, nullptr, &browser, &clipboard});
        window->resize(1280, 1400);
        window->show();
        // ShowsTheShare counts on these values: the hour appears as a time beginning with 59:, and
        // the folder /srv/Photos appears as Photos.
        const auto session
            = ShareSession::create(1h, true, ShareSelection::fromOriginalFolder("/srv/Photos"))
                  .withShareUrl(QUrl("http://192.168.1.20:8080/s/abc"));
        server = std::make_shared<FakeHostServerHandle>(session);
        // The context gets a plain pointer while the fixture's shared_ptr keeps the object alive.
        // The name must be set before the push below, whose expression reads testServer.
        engine.rootContext()->setContextProperty("testServer", server.get());
        // The splash replaces itself by the landing screen first; screens go on top of that.
        ASSERT_NE(driver.waitFor("landingScreen"), nullptr);
        driver.evaluate("navigator.push('qrc:/TaviloShare/screens/HostSessionScreen.qml',"
                        " {server: testServer})");
        ASSERT_NE(driver.waitFor("hostSessionScreen"), nullptr);
        // The screen can be found before its transition ends. Waiting until the navigator is idle
        // lets the tests click on items at rest.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !driver.evaluate("navigator.busy").toBool(); }));
    }

    // Gives 2 while the session screen lies on the landing screen, and 1 once it has been left.
    int depth() { return driver.evaluate("navigator.depth").toInt(); }

    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    QuickDriver driver {nullptr};

    FakeBrowserLauncher browser;
    FakeClipboard clipboard;
    std::shared_ptr<FakeHostServerHandle> server;
};

TEST_F(HostSessionScreenTest, ShowsTheShare)
{
    ASSERT_NE(driver.find("shareUrl"), nullptr);
    EXPECT_EQ(
        driver.find("shareUrl")->property("text").toString(), "http://192.168.1.20:8080/s/abc");
    EXPECT_EQ(driver.find("passwordDetailValue")->property("text").toString(), "Required");
    EXPECT_EQ(driver.find("virtualFolderDetailValue")->property("text").toString(), "Photos");
    // Some of the hour has passed by now, so the countdown stands at 59 minutes and some seconds.
    // Matching only the start accepts 59:59 down to 59:00, about a minute of slack for a slow run.
    EXPECT_TRUE(driver.find("expiresInDetailValue")->property("text").toString().startsWith("59:"));
}

TEST_F(HostSessionScreenTest, StopConfirmationAnswers)
{
    // CANCEL and Escape answer no; the share keeps running and the screen stays.
    ASSERT_TRUE(driver.click("stopSharingButton"));
    ASSERT_TRUE(driver.click("cancelStopButton"));
    // The dialog has to be gone before the stop button is clicked again, or the second round would
    // meet the first dialog.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !driver.find("stopSharingDialog"); }, 3000));
    ASSERT_TRUE(driver.click("stopSharingButton"));
    ASSERT_NE(driver.waitFor("confirmStopButton"), nullptr);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !driver.find("stopSharingDialog"); }, 3000));
    EXPECT_EQ(server->stopCalls, 0);
    EXPECT_EQ(depth(), 2);

    ASSERT_TRUE(driver.click("stopSharingButton"));
    ASSERT_TRUE(driver.click("confirmStopButton"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return depth() == 1; }, 3000));
    // One stop call is required and more are accepted here, while the back control's test waits
    // for a count of exactly one.
    EXPECT_GE(server->stopCalls, 1);
}

TEST_F(HostSessionScreenTest, BackControlStopsTheShareWithoutAsking)
{
    ASSERT_TRUE(driver.click("backButton"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->stopCalls == 1; }, 3000));
    // The depth is read once, without a wait, so the screen must already be left when the stop
    // call is seen.
    EXPECT_EQ(depth(), 1);
}

TEST_F(HostSessionScreenTest, CopyShowsItsNotice)
{
    ASSERT_TRUE(driver.click("copyUrlButton"));
    // Read straight after the click: the copy has to be done by the time click returns.
    EXPECT_EQ(clipboard.text, "http://192.168.1.20:8080/s/abc");
    QQuickItem *notice = driver.waitFor("noticeText");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->property("text").toString(), "Share URL copied");
}

TEST_F(HostSessionScreenTest, NoticeShowsInsideTheWindowAfterScrollingToTheBottom)
{
    // The low window makes the screen taller than its view, so that there is something to scroll.
    window->resize(1000, 500);
    QQuickItem *copy = driver.waitFor("copyUrlButton");
    ASSERT_NE(copy, nullptr);
    // Brings the bottom of the screen into view, as a person scrolling down does.
    QQuickItem *stop = driver.waitFor("stopSharingButton");
    ASSERT_NE(stop, nullptr);
    QQuickItem *flickable = stop->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable"))
        flickable = flickable->parentItem();
    ASSERT_NE(flickable, nullptr);
    // The resize is laid out first, or the scroll is undone by it.
    QTest::qWait(300);
    // The furthest scroll position is the content's height less the view's: content of 900 in a
    // view of 500 ends at 400.
    flickable->setProperty(
        "contentY", flickable->property("contentHeight").toReal() - flickable->height());
    if (qEnvironmentVariableIsSet("TAVILO_SCREENSHOTS"))
        window->grabWindow().save(qEnvironmentVariable("TAVILO_SCREENSHOTS") + "/scrolled.png");
    const QRectF stopArea = stop->mapRectToScene(QRectF(0, 0, stop->width(), stop->height()));
    // Guards the test's own setup: without a real scroll, the checks on the notice would prove
    // nothing about a scrolled screen.
    ASSERT_LE(stopArea.bottom(), window->height()) << "the screen did not scroll to its end";
    // Copies through the screen's state, since the scroll may have moved the copy button out of
    // view.
    driver.evaluate("navigator.currentItem.screenState.copyUrl()");
    QQuickItem *text = driver.waitFor("noticeText");
    ASSERT_NE(text, nullptr);
    QTest::qWait(300);
    // The notice's box holds its whole text, and lies inside the window.
    QQuickItem *box = text->parentItem();
    const QRectF area = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    // A text lower than its implicit height would be cut off; the box must be higher still, which
    // leaves room around the text.
    EXPECT_GE(text->height(), text->implicitHeight());
    EXPECT_GT(area.height(), text->implicitHeight());
    EXPECT_GE(area.top(), 0);
    EXPECT_LE(area.bottom(), window->height());
    if (qEnvironmentVariableIsSet("TAVILO_SCREENSHOTS"))
        window->grabWindow().save(qEnvironmentVariable("TAVILO_SCREENSHOTS") + "/notice.png");
}

} // namespace
