/*
 * Runs the access screen's state in Internet mode against a scripted session starter and checks
 * what a join attempt leaves behind: an error under one of the two fields, the connecting flag, or
 * a session handed over by signal. Where a join does start, the test holds the connect task and
 * settles the recorded join itself, by resolving it with a session or failing it with an
 * exception. That makes the moments before, during and after a join visible one by one, including
 * a join that finishes when the screen is already gone.
 */
#include "domain/errors.h"
#include "fakes/fake_internet_sessions.h"
#include "fakes/task_waiter.h"
#include "screens/access_screen_state.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

const InternetJoinToken token = scriptedToken();
const QString link = token.uri().toString();

class AccessInternetTest : public ::testing::Test
{
protected:
    AccessInternetTest()
    {
        state
            = std::make_unique<AccessScreenState>(SharingServices {.internetSessions = &sessions});
        state->setMode(ShareMode::Internet);
    }

    FakeInternetSessionStarter sessions;
    FakeDataChannel channel;
    // Declared last so that it is destroyed first, because it holds a pointer to sessions. The
    // unique_ptr also lets a test end the state's life early with reset().
    std::unique_ptr<AccessScreenState> state;
};

TEST_F(AccessInternetTest, InvalidLinkIsRefusedWithoutJoining)
{
    // The last text is a LAN share link: well formed, but of no use in Internet mode.
    for (const QString &text : {QString(), QStringLiteral("https://example.com/join#abc"),
             QStringLiteral("http://192.168.1.20:8080/s/") + QString(43, 'A')}) {
        state->setUrl(text);
        awaitTask(state->runConnect());
        EXPECT_EQ(state->urlError(), "Enter or scan a valid Tavilo Share Internet link.")
            << text.toStdString();
    }
    // The refusal comes before the session starter is asked, so no join is recorded.
    EXPECT_TRUE(sessions.joins.empty());
    EXPECT_FALSE(state->connecting());
}

TEST_F(AccessInternetTest, JoinHandsOverTheSession)
{
    state->setUrl(link);
    // The spaces belong to the password and must reach the join untrimmed.
    state->setPassword(" pw ");
    QSignalSpy joined(state.get(), &AccessScreenState::internetSessionJoined);
    auto connect = startTask(state->runConnect());
    EXPECT_TRUE(state->connecting());
    EXPECT_FALSE(state->canConnect());
    ASSERT_EQ(sessions.joins.size(), 1u);
    EXPECT_EQ(sessions.joins[0].token, token);
    EXPECT_EQ(sessions.joins[0].password, " pw ");
    // release() gives up ownership here, and the raw pointer is kept to compare it with the one
    // the signal carries.
    InternetPeerSession *session = scriptedSession(false, channel).release();
    sessions.current().resolve(session);
    ASSERT_TRUE(waitUntil([&] { return connect->done; }));
    ASSERT_EQ(joined.size(), 1);
    EXPECT_EQ(joined[0][0].value<QObject *>(), session);
    // The screen is replaced now; the flag is never cleared.
    EXPECT_TRUE(state->connecting());
}

TEST_F(AccessInternetTest, FailuresGoUnderTheirField)
{
    struct Case
    {
        const char *name;
        std::exception_ptr failure;
        QString urlError;
        QString passwordError;
    };
    // The message text picks the field: one that contains "password" in any letter case goes under
    // the password, the others go under the link. The "Bad state: " prefix of a StateError stays
    // in the link errors but is absent from the password errors.
    const Case cases[] = {
        {"PasswordRequired",
            std::make_exception_ptr(StateError("This Internet share requires a password.")), "",
            "This Internet share requires a password."},
        {"WrongPassword", std::make_exception_ptr(StateError("Incorrect session password.")), "",
            "Incorrect session password."},
        {"Expired", std::make_exception_ptr(StateError("This Internet share has expired.")),
            "Bad state: This Internet share has expired.", ""},
        {"NotFound",
            std::make_exception_ptr(
                StateError("This Internet share was not found or has expired.")),
            "Bad state: This Internet share was not found or has expired.", ""},
        {"Backend", std::make_exception_ptr(std::runtime_error("Network is unreachable")),
            "Network is unreachable", ""},
        {"OtherPasswordText", std::make_exception_ptr(std::runtime_error("PASSWORD store locked")),
            "", "PASSWORD store locked"},
    };
    // One state serves the whole table, so a case also proves that the error before it was
    // cleared: Expired follows WrongPassword and expects an empty password error.
    for (const Case &c : cases) {
        state->setUrl(link);
        auto connect = startTask(state->runConnect());
        sessions.current().fail(c.failure);
        ASSERT_TRUE(waitUntil([&] { return connect->done; })) << c.name;
        EXPECT_EQ(state->urlError(), c.urlError) << c.name;
        EXPECT_EQ(state->passwordError(), c.passwordError) << c.name;
        EXPECT_FALSE(state->connecting()) << c.name;
    }
    // Typing into the password field clears its error.
    state->setPassword("x");
    EXPECT_TRUE(state->passwordError().isEmpty());
}

TEST_F(AccessInternetTest, ScannedCodeJoinsAtOnceWithTheTypedPassword)
{
    state->setPassword("typed");
    state->acceptScannedCode(link);
    // The join is already recorded when acceptScannedCode returns, without a turn of the event
    // loop.
    ASSERT_EQ(sessions.joins.size(), 1u);
    EXPECT_EQ(sessions.joins[0].password, "typed");
    EXPECT_EQ(state->url(), link);
    // A second press while connecting starts nothing.
    awaitTask(state->runConnect());
    EXPECT_EQ(sessions.joins.size(), 1u);
    // Settles the join that is still pending before the fixture is torn down.
    sessions.current().fail(std::runtime_error("offline"));
}

TEST_F(AccessInternetTest, JoinThatCompletesAfterTheScreenLeftIsClosed)
{
    state->setUrl(link);
    auto connect = startTask(state->runConnect());
    // The task is still waiting for its join here, so it has to finish without the state.
    state.reset();
    channel.setState(DataChannelState::Open);
    sessions.current().resolve(scriptedSession(false, channel).release());
    ASSERT_TRUE(waitUntil([&] { return connect->done; }));
    // Nobody is left to receive the late session, so its channel must be closed, and closed once.
    EXPECT_EQ(channel.closeCalls, 1);
}

} // namespace
