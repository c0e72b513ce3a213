/*
 * Drives HostSessionScreenState, the state behind a running share, with a fake server, browser and
 * clipboard. The screen reads its details from the server's session, counts down to expiry, relays
 * refused logins, and stops the server when asked or when destroyed. Results are seen through
 * signal spies and the records the fakes keep.
 */
#include "fakes/fake_browser_launcher.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_lan_share_starter.h"
#include "screens/host_session_screen_state.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Fractions of a second are cut, not rounded: 1 h 5 min 9.9 s reads 1:05:09. Hours appear only
// from one hour up and are not padded, so 59 min 59.999 s reads 59:59. Negative time is shown as
// 00:00.
TEST(RemainingLabel, Formats)
{
    const std::pair<milliseconds, const char *> cases[] = {
        {24h, "24:00:00"},
        {1h + 5min + 9900ms, "1:05:09"},
        {23h + 59min + 59s, "23:59:59"},
        {1h, "1:00:00"},
        {59min + 59s + 999ms, "59:59"},
        {7s, "00:07"},
        {999ms, "00:00"},
        {0ms, "00:00"},
        {-5s, "00:00"},
    };
    for (const auto &[remaining, label] : cases)
        EXPECT_EQ(remainingLabel(remaining), label) << remaining.count() << " ms";
}

class HostSessionTest : public ::testing::Test
{
protected:
    // The fixture keeps its own reference to the server, so a test can still read stopCalls after
    // the screen is gone. Each call replaces that reference.
    std::unique_ptr<HostSessionScreenState> makeScreen(milliseconds lifetime, bool protectedShare)
    {
        const auto session = ShareSession::create(
            lifetime, protectedShare, ShareSelection::fromOriginalFolder("/home/ana/Photos"))
                                 .withShareUrl(QUrl("http://192.168.1.20:8080/s/abc"));
        server = std::make_shared<FakeHostServerHandle>(session);
        // The two null slots are the folder picker and the LAN starter, which these tests do not
        // use.
        auto screen = std::make_unique<HostSessionScreenState>(
            SharingServices {nullptr, nullptr, &browser, &clipboard});
        screen->setServer(server.get());
        return screen;
    }

    FakeBrowserLauncher browser;
    FakeClipboard clipboard;
    std::shared_ptr<FakeHostServerHandle> server;
};

TEST_F(HostSessionTest, ShowsTheSessionsDetails)
{
    auto open = makeScreen(1h, false);
    EXPECT_EQ(open->shareUrl(), "http://192.168.1.20:8080/s/abc");
    EXPECT_EQ(open->displayName(), "Photos");
    EXPECT_FALSE(open->passwordRequired());
    const QString left = open->remainingText();
    // Time runs on between creating the session and reading the label, so anything from 59:50 to
    // 59:59 passes as well.
    EXPECT_TRUE(left == "1:00:00" || left.startsWith("59:5")) << left.toStdString();
    EXPECT_TRUE(makeScreen(1h, true)->passwordRequired());
}

TEST_F(HostSessionTest, FollowsTheRefusedAttemptsOfItsServer)
{
    auto screen = makeScreen(1h, true);
    QSignalSpy changed(screen.get(), &HostSessionScreenState::refusedAttemptsChanged);
    EXPECT_EQ(screen->refusedAttempts(), 0);
    server->setRefusedLoginAttempts(3);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(screen->refusedAttempts(), 3);
}

// The lifetime of 1.5 s keeps the test short while leaving room for a one-second tick.
TEST_F(HostSessionTest, CountdownTicksEverySecondAndStopsAtZero)
{
    auto screen = makeScreen(1500ms, false);
    QSignalSpy ticks(screen.get(), &HostSessionScreenState::remainingChanged);
    EXPECT_TRUE(screen->counting());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->counting(); }, 5000));
    EXPECT_EQ(screen->remainingText(), "00:00");
    EXPECT_GE(ticks.size(), 1);
    const auto ticksAtExpiry = ticks.size();
    // Longer than one tick period, so a timer left running would add to the count.
    QTest::qWait(1200);
    EXPECT_EQ(ticks.size(), ticksAtExpiry);
    EXPECT_EQ(server->stopCalls, 0) << "the server stops itself at expiry";
}

TEST_F(HostSessionTest, OpenInBrowserAndCopy)
{
    auto screen = makeScreen(1h, false);
    QSignalSpy notices(screen.get(), &HostSessionScreenState::notice);

    QCoro::waitFor(screen->runOpenShareInBrowser());
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened[0], QUrl("http://192.168.1.20:8080/s/abc"));
    EXPECT_TRUE(notices.isEmpty());

    // From here on the fake browser refuses to open. Copying must still work afterwards, which
    // leaves two notices in order: the failure, then the copy.
    browser.failure = "Running as root without --no-sandbox is not supported.";
    QCoro::waitFor(screen->runOpenShareInBrowser());
    QCoro::waitFor(screen->runCopyUrl());
    EXPECT_EQ(clipboard.text, "http://192.168.1.20:8080/s/abc");
    ASSERT_EQ(notices.size(), 2);
    // Why, and the URL to open by hand.
    EXPECT_EQ(notices[0][0].toString(),
        "Unable to open the share URL. Running as root without --no-sandbox is not supported.\n"
        "Open http://192.168.1.20:8080/s/abc in a browser.");
    EXPECT_EQ(notices[1][0].toString(), "Share URL copied");
    // The failure notice stays up three times as long, as it carries a URL to be read and opened
    // by hand.
    EXPECT_EQ(notices[0][1].toInt(), 12000);
    EXPECT_EQ(notices[1][1].toInt(), 4000);
}

TEST_F(HostSessionTest, StopStopsTheServerThenReturnsToTheFirstScreen)
{
    auto screen = makeScreen(1h, false);
    QSignalSpy back(screen.get(), &HostSessionScreenState::returnToFirstScreen);
    QCoro::waitFor(screen->runStopSharing());
    EXPECT_EQ(server->stopCalls, 1);
    EXPECT_EQ(back.size(), 1);
}

TEST_F(HostSessionTest, DisposalStopsTheServer)
{
    // No stop was requested before this, so the single stop call can come only from the
    // destructor.
    auto screen = makeScreen(1h, false);
    screen.reset();
    EXPECT_EQ(server->stopCalls, 1);
}

} // namespace
