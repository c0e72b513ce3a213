/*
 * Covers HostSetupScreenState in its default LAN mode: picking a selection, choosing lifetime and
 * password, and starting the share. The fake picker and starter hold each request open until the
 * test resolves or fails it, which makes the picking and starting states visible. A successful
 * start emits lanShareStarted with the server, a failed one emits startFailed, and a server that
 * nobody took over must be stopped along with the screen.
 */
#include "fakes/fake_folder_picker.h"
#include "fakes/fake_lan_share_starter.h"
#include "screens/host_setup_screen_state.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

const ShareSelection files = ShareSelection::fromOriginalFiles({"/a/x.txt", "/a/y.txt"});
const ShareSelection folder = ShareSelection::fromOriginalFolder("/home/ana/Photos");

class HostSetupTest : public ::testing::Test
{
protected:
    // The state is made last and destroyed first, so the fakes it points to outlive it.
    HostSetupTest() { state = std::make_unique<HostSetupScreenState>(services()); }

    // Separate from the constructor so that a test can build further screens on the same fakes.
    SharingServices services() { return {&picker, &starter, nullptr, nullptr}; }

    void choose(const ShareSelection &selection)
    {
        // The order matters: the task opens the dialog, the answer resolves it, and only then can
        // waiting for the task end.
        auto task = state->runSelectFiles();
        picker.current().resolve(selection);
        QCoro::waitFor(task);
    }

    FakeFolderPicker picker;
    FakeLanShareStarter starter;
    std::unique_ptr<HostSetupScreenState> state;
};

TEST_F(HostSetupTest, StartsWithItsDefaults)
{
    EXPECT_FALSE(state->hasSelection());
    EXPECT_EQ(state->lifetimeLabel(), "1 hour");
    EXPECT_EQ(state->durationValue(), 1h);
    EXPECT_FALSE(state->passwordProtected());
    EXPECT_TRUE(state->password().isEmpty());
    EXPECT_TRUE(state->passwordHidden());
    EXPECT_FALSE(state->picking());
    EXPECT_FALSE(state->starting());
    EXPECT_EQ(state->lifetimeLabels(),
        QStringList({"15 minutes", "30 minutes", "1 hour", "6 hours", "24 hours"}));
}

TEST_F(HostSetupTest, EachLifetimeLabelGivesItsDuration)
{
    // An unknown label falls back to one hour. It comes right after the 24-hour row, so a duration
    // merely left over from the previous label would show up as a mismatch.
    const std::pair<QString, std::chrono::seconds> cases[] = {
        {"15 minutes", 15min},
        {"30 minutes", 30min},
        {"1 hour", 1h},
        {"6 hours", 6h},
        {"24 hours", 24h},
        {"2 days", 1h},
    };
    for (const auto &[label, duration] : cases) {
        state->setLifetimeLabel(label);
        EXPECT_EQ(state->durationValue(), duration) << label.toStdString();
    }
    state->setLifetimeLabel("");
    EXPECT_EQ(state->lifetimeLabel(), "2 days");
}

TEST_F(HostSetupTest, StartButtonEnabling)
{
    struct Case
    {
        const char *name;
        bool selected;
        bool protectedShare;
        QString password;
        bool enabled;
    };
    // Starting needs a selection and, with protection on, a password with at least one character
    // that is not white space. Spaces around a real password do no harm, and without protection
    // the password field is ignored altogether.
    const Case cases[] = {
        {"NoSelection", false, false, "", false},
        {"NoSelectionWithPassword", false, true, "secret", false},
        {"SelectionOpen", true, false, "", true},
        {"ProtectedEmpty", true, true, "", false},
        {"ProtectedSpacesOnly", true, true, "   \t ", false},
        {"ProtectedPadded", true, true, "  pw  ", true},
        {"UnprotectedKeepsIgnoredSpaces", true, false, "   ", true},
    };
    for (const Case &c : cases) {
        // A new screen for each row keeps the selection of one case from leaking into the next.
        HostSetupScreenState fresh(services());
        if (c.selected) {
            auto task = fresh.runSelectFolder();
            picker.current().resolve(folder);
            QCoro::waitFor(task);
        }
        fresh.setPasswordProtected(c.protectedShare);
        fresh.setPassword(c.password);
        EXPECT_EQ(fresh.canStart(), c.enabled) << c.name;
    }
}

TEST_F(HostSetupTest, PickingDisablesTheChoicesUntilTheDialogCloses)
{
    auto task = state->runSelectFolder();
    EXPECT_TRUE(state->picking());
    // A second press while the dialog is open opens nothing.
    QCoro::waitFor(state->runSelectFiles());
    // The second call also has to finish by itself, since nobody answers a dialog for it; had it
    // opened one, the wait above would hang.
    EXPECT_EQ(picker.dialogs.size(), 1u);
    picker.current().resolve(folder);
    QCoro::waitFor(task);
    EXPECT_FALSE(state->picking());
    EXPECT_EQ(state->selectionName(), "Photos");
    EXPECT_TRUE(state->selectionIsFolder());
}

TEST_F(HostSetupTest, CancelledPickerKeepsTheSelectionAndALaterPickReplacesIt)
{
    choose(files);
    auto cancelled = state->runSelectFolder();
    // An empty optional is how the picker reports a cancelled dialog, which is neither an error
    // nor a cleared selection.
    picker.current().resolve(std::nullopt);
    QCoro::waitFor(cancelled);
    EXPECT_EQ(state->selection(), files);

    auto replaced = state->runSelectFolder();
    picker.current().resolve(folder);
    QCoro::waitFor(replaced);
    EXPECT_EQ(state->selection(), folder);
}

TEST_F(HostSetupTest, PickerFailuresShowTheirNotices)
{
    // Both pickers fail with the same exception but are reported differently: the folder picker
    // shows a fixed sentence for 4000 ms, the file picker shows the exception's own text for the
    // default time.
    QSignalSpy notices(state.get(), &HostSetupScreenState::notice);
    auto folderTask = state->runSelectFolder();
    picker.current().fail(std::runtime_error("Portal unavailable"));
    QCoro::waitFor(folderTask);
    auto filesTask = state->runSelectFiles();
    picker.current().fail(std::runtime_error("Portal unavailable"));
    QCoro::waitFor(filesTask);

    ASSERT_EQ(notices.size(), 2);
    EXPECT_EQ(
        notices[0][0].toString(), "Folder access was cancelled or is unsupported by this browser.");
    EXPECT_EQ(notices[0][1].toInt(), 4000);
    EXPECT_EQ(notices[1][0].toString(), "Portal unavailable");
    EXPECT_EQ(notices[1][1].toInt(), HostSetupScreenState::defaultNoticeMs);
    EXPECT_FALSE(state->picking());
    EXPECT_FALSE(state->hasSelection());
}

TEST_F(HostSetupTest, PickerAnsweringAfterTheScreenLeftChangesNothing)
{
    auto task = state->runSelectFolder();
    // The pick is still suspended when its screen is destroyed. There is nothing left to compare,
    // so the test passes if the task resumes and ends without touching the dead screen.
    state.reset();
    picker.current().resolve(folder);
    QCoro::waitFor(task);
}

TEST_F(HostSetupTest, StartHandsOnTheSessionAndThePasswordAsTyped)
{
    choose(files);
    state->setLifetimeLabel("6 hours");
    state->setPasswordProtected(true);
    state->setPassword("  pw  ");
    QSignalSpy started(state.get(), &HostSetupScreenState::lanShareStarted);

    // Stays pending until completeLast below, so the checks that follow see the screen in
    // mid-start.
    auto first = state->runStart();
    EXPECT_TRUE(state->starting());
    EXPECT_FALSE(state->canStart());
    // Must return at once without a second request; a call that started another server would wait
    // here for an answer that never comes.
    QCoro::waitFor(state->runStart());
    ASSERT_EQ(starter.starts.size(), 1u) << "a double press starts twice";

    const auto &start = starter.starts.front();
    EXPECT_EQ(start.password, QString("  pw  "));
    EXPECT_TRUE(start.session.passwordProtected());
    EXPECT_EQ(start.session.selection(), files);
    // Expiry is measured from the session's own creation time: six hours are 21,600 seconds.
    EXPECT_EQ(start.session.createdAt().secsTo(start.session.expiresAt()), 6 * 3600);

    auto server = starter.completeLast();
    QCoro::waitFor(first);
    ASSERT_EQ(started.size(), 1);
    auto *handed = started[0][0].value<HostServerHandle *>();
    // The signal carries the very server that the starter delivered, not a copy, and handing it
    // over must not stop it.
    EXPECT_EQ(handed, server.get());
    EXPECT_EQ(server->session().id(), start.session.id());
    EXPECT_EQ(server->stopCalls, 0);
}

TEST_F(HostSetupTest, UnprotectedStartPassesNoPassword)
{
    choose(files);
    state->setPassword("typed then switched off");
    auto task = state->runStart();
    starter.completeLast();
    QCoro::waitFor(task);
    // The typed text stays out of the start request, and the session is marked unprotected to
    // match.
    EXPECT_EQ(starter.starts.front().password, std::nullopt);
    EXPECT_FALSE(starter.starts.front().session.passwordProtected());
}

TEST_F(HostSetupTest, FailedStartShowsItsDialogAndKeepsEveryChoice)
{
    choose(files);
    state->setLifetimeLabel("15 minutes");
    state->setPasswordProtected(true);
    state->setPassword("pw");
    QSignalSpy failed(state.get(), &HostSetupScreenState::startFailed);

    auto task = state->runStart();
    // Fails the pending request directly; the message must reach the dialog unchanged under a
    // fixed title.
    starter.starts.back().answer->fail(std::runtime_error("The selection is no longer available."));
    QCoro::waitFor(task);

    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0][0].toString(), "Unable to start hosting");
    EXPECT_EQ(failed[0][1].toString(), "The selection is no longer available.");
    EXPECT_FALSE(state->starting());
    EXPECT_TRUE(state->canStart());
    EXPECT_EQ(state->selection(), files);
    EXPECT_EQ(state->lifetimeLabel(), "15 minutes");
    EXPECT_EQ(state->password(), "pw");
}

TEST_F(HostSetupTest, ServerThatComesUpAfterTheScreenLeftIsStoppedAtOnce)
{
    choose(files);
    auto task = state->runStart();
    // Here the screen goes before the server is up, so the resumed task is what has to stop it.
    // The next test has the opposite order.
    state.reset();
    auto server = starter.completeLast();
    QCoro::waitFor(task);
    EXPECT_EQ(server->stopCalls, 1);
}

TEST_F(HostSetupTest, StartedShareNobodyAdoptedStopsWithTheScreen)
{
    choose(files);
    auto task = state->runStart();
    auto server = starter.completeLast();
    QCoro::waitFor(task);
    // The server arrived and was announced, but no receiver took it, so the screen still answers
    // for it and stops it on destruction.
    state.reset();
    EXPECT_EQ(server->stopCalls, 1);
}

} // namespace
