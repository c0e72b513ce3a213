/*
 * Follows the Internet mode of HostSetupScreenState from a chosen folder to a session or a
 * failure. The fixture switches the mode and completes a folder pick, so each test begins with a
 * screen ready to start. A test then launches runStart, answers the pending request by hand
 * through the fake starter, and waits for the task to finish. That gap lets it look at the screen
 * in mid-start, or destroy it.
 */
#include "fakes/fake_folder_picker.h"
#include "fakes/fake_internet_sessions.h"
#include "fakes/task_waiter.h"
#include "screens/host_setup_screen_state.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

const ShareSelection folder = ShareSelection::fromOriginalFolder("/home/ana/Photos");

// The Internet branch of the host setup screen, its sessions handed over by the test.
class HostSetupInternetTest : public ::testing::Test
{
protected:
    HostSetupInternetTest()
    {
        state = std::make_unique<HostSetupScreenState>(
            SharingServices {.folderPicker = &picker, .internetSessions = &sessions});
        state->setMode(ShareMode::Internet);
        // The pick has to be running before the fake can answer it, and awaiting it before the
        // answer would never end.
        auto pick = state->runSelectFolder();
        picker.current().resolve(folder);
        awaitTask(std::move(pick));
    }

    // A session whose channel the test keeps, so that its closing can be seen.
    InternetPeerSession *newSession() { return scriptedSession(true, channel).release(); }

    // Declared before the state, so they are destroyed after it and the pointers handed to the
    // screen stay valid throughout its life.
    FakeFolderPicker picker;
    FakeInternetSessionStarter sessions;
    FakeDataChannel channel;
    std::unique_ptr<HostSetupScreenState> state;
};

TEST_F(HostSetupInternetTest, StartHandsOverTheSessionWithTheSelectionsName)
{
    state->setLifetimeLabel("6 hours");
    state->setPasswordProtected(true);
    state->setPassword("  two words ");
    ASSERT_TRUE(state->canStart());
    QSignalSpy started(state.get(), &HostSetupScreenState::internetShareStarted);

    // Launched without waiting, because the task cannot finish until the session is resolved
    // below.
    auto start = startTask(state->runStart());
    EXPECT_TRUE(state->starting());
    EXPECT_FALSE(state->canStart());
    ASSERT_EQ(sessions.hosts.size(), 1u);
    EXPECT_EQ(sessions.hosts[0].lifetime, 6h);
    EXPECT_EQ(sessions.hosts[0].selection, folder);
    // The spaces at both ends belong to the password and must arrive untouched.
    EXPECT_EQ(sessions.hosts[0].password, "  two words ");
    InternetPeerSession *session = newSession();
    sessions.current().resolve(session);
    ASSERT_TRUE(waitUntil([&] { return start->done; }));

    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0][0].value<QObject *>(), session);
    EXPECT_EQ(started[0][1].toString(), "Photos");
}

TEST_F(HostSetupInternetTest, OpenShareHandsOnNoPassword)
{
    state->setPassword("typed, then protection switched off");
    auto start = startTask(state->runStart());
    ASSERT_EQ(sessions.hosts.size(), 1u);
    // A typed password counts only while protection is on; otherwise no value is passed, not even
    // a blank one.
    EXPECT_EQ(sessions.hosts[0].password, std::nullopt);
    // Any answer would do here; it only lets the task end before the fixture goes away.
    sessions.current().fail(std::runtime_error("offline"));
    ASSERT_TRUE(waitUntil([&] { return start->done; }));
}

TEST_F(HostSetupInternetTest, FailureShowsItsDialogAndKeepsEveryChoice)
{
    state->setLifetimeLabel("15 minutes");
    QSignalSpy failed(state.get(), &HostSetupScreenState::startFailed);
    auto start = startTask(state->runStart());
    sessions.current().fail(std::runtime_error("Sign-in failed: network unreachable."));
    ASSERT_TRUE(waitUntil([&] { return start->done; }));

    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0][0].toString(), "Unable to create Internet share");
    EXPECT_EQ(failed[0][1].toString(), "Sign-in failed: network unreachable.");
    EXPECT_FALSE(state->starting());
    // A failed start must leave the screen ready for another try with the same choices.
    EXPECT_TRUE(state->canStart());
    EXPECT_EQ(state->selection(), folder);
    EXPECT_EQ(state->lifetimeLabel(), "15 minutes");
}

TEST_F(HostSetupInternetTest, SessionThatArrivesAfterTheScreenLeftIsClosedAtOnce)
{
    // An open channel lets the test see both the goodbye message and the close.
    channel.setState(DataChannelState::Open);
    auto start = startTask(state->runStart());
    // The screen goes while its request is still pending. The session that then arrives has no
    // owner to show it, so the task itself must close it, telling the other side once.
    state.reset();
    sessions.current().resolve(newSession());
    ASSERT_TRUE(waitUntil([&] { return start->done; }));
    EXPECT_EQ(channel.closeCalls, 1);
    EXPECT_EQ(channel.sentTexts().filter("sessionClosed").size(), 1);
}

} // namespace
