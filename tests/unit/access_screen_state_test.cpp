/*
 * Checks the access screen's state for LAN links, where connecting means opening the entered link
 * in a browser. A fake launcher records each address it is asked to open and can be given a
 * failure text, so the outcome is read from that record and from the error under the link field.
 * The launcher is declared before the state that points to it and therefore outlives it.
 */
#include "fakes/fake_browser_launcher.h"
#include "screens/access_screen_state.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

const QString validLink = "http://192.168.1.20:8080/s/" + QString(43, 'A');

TEST(AccessScreenState, LanConnectOutcomes)
{
    struct Case
    {
        const char *name;
        QString url;
        bool browserOpens;
        // True when the launcher is asked, whether or not a browser then starts: Unopenable has
        // browserOpens false and expectOpened true.
        bool expectOpened;
        QString error;
    };
    const Case cases[] = {
        {"Valid", validLink, true, true, ""},
        {"ValidWithSpaces", "  " + validLink + " ", true, true, ""},
        {"Invalid", "http://192.168.1.20:8080/files", true, false,
            "Enter or scan a valid Tavilo Share URL."},
        {"Empty", "", true, false, "Enter or scan a valid Tavilo Share URL."},
        {"Unopenable", validLink, false, true, "Unable to reach the host at this URL."},
    };
    for (const Case &c : cases) {
        FakeBrowserLauncher browser;
        if (!c.browserOpens)
            browser.failure = "No browser started.";
        AccessScreenState state(SharingServices {nullptr, nullptr, &browser, nullptr});
        state.setUrl(c.url);
        QCoro::waitFor(state.runConnect());
        EXPECT_EQ(browser.opened.size(), c.expectOpened ? 1u : 0u) << c.name;
        EXPECT_EQ(state.urlError(), c.error) << c.name;
        // Trimming applies to the opened address and not to the field: ValidWithSpaces opens
        // validLink while url() keeps its spaces.
        EXPECT_EQ(state.url(), c.url) << c.name << ": the field changed";
        if (c.expectOpened) {
            EXPECT_EQ(browser.opened.front().toString(), validLink) << c.name;
        }
    }
}

TEST(AccessScreenState, NextAttemptClearsTheEarlierError)
{
    FakeBrowserLauncher browser;
    AccessScreenState state(SharingServices {nullptr, nullptr, &browser, nullptr});
    state.setUrl("not a link");
    QCoro::waitFor(state.runConnect());
    EXPECT_FALSE(state.urlError().isEmpty());
    state.setUrl(validLink);
    EXPECT_FALSE(state.urlError().isEmpty()) << "the error stays until the next attempt";
    QCoro::waitFor(state.runConnect());
    EXPECT_TRUE(state.urlError().isEmpty());
}

TEST(AccessScreenState, ScannedCodeReplacesTheLinkAndConnects)
{
    FakeBrowserLauncher browser;
    AccessScreenState state(SharingServices {nullptr, nullptr, &browser, nullptr});
    state.setUrl("old text");
    state.setPassword("kept");
    state.acceptScannedCode(validLink);
    // There is no task to wait for here, so the event loop runs until the launch is recorded, for
    // 2 seconds at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !browser.opened.empty(); }, 2000));
    EXPECT_EQ(state.url(), validLink);
    EXPECT_EQ(state.password(), "kept");
}

TEST(AccessScreenState, BrowserAnswerAfterTheScreenLeftChangesNothing)
{
    FakeBrowserLauncher browser;
    browser.failure = "No browser started.";
    auto state = std::make_unique<AccessScreenState>(
        SharingServices {nullptr, nullptr, &browser, nullptr});
    state->setUrl(validLink);
    auto task = state->runConnect();
    state.reset();
    // Nothing is left to assert on: the test passes when the task ends without touching the
    // destroyed state.
    QCoro::waitFor(task);
}

} // namespace
