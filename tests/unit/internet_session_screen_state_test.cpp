/*
 * Drives the Internet share screen with the other peer played over a fake channel and with fakes
 * for browser, clipboard and save dialogs. A guest test typically starts a download on the screen,
 * sends the host's messages, lets the event loop run and then reads the screen, its file model or
 * the texts it sent. Save and folder dialogs stay open until the test resolves their answer, so
 * the state in between can be checked. Elapsed and remaining times follow a clock variable that
 * the tests move by hand.
 */
#include "fakes/fake_browser_launcher.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_internet_sessions.h"
#include "fakes/task_waiter.h"
#include "screens/internet_session_screen_state.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const InternetSharedFile alpha("f1", "alpha.txt", "docs/alpha.txt", 4);
const InternetSharedFile beta("f2", "beta.bin", "beta.bin", 10485760);
const InternetSharedFile gamma("f3", "gamma.png", "img/gamma.png", 2048);

// A guest's screen over a real session whose host the test plays, with a clock it sets.
class GuestScreenTest : public ::testing::Test
{
protected:
    // The channel is open before the session takes it, and the manifest goes out only once the
    // screen holds the session, so that each test starts connected with three listed files.
    GuestScreenTest()
    {
        channel.setState(DataChannelState::Open);
        // The clock lambda reads the now member at each call, so a test moves the screen's time by
        // assigning to it.
        state = std::make_unique<InternetSessionScreenState>(
            SharingServices {.browser = &browser, .clipboard = &clipboard, .downloadSaver = &saver},
            [this] { return now; });
        state->setSession(scriptedSession(false, channel, cache.path()));
        host.manifest({alpha, beta, gamma});
        settle();
    }

    // Gives queued signals and coroutines 20 ms of event loop. It waits for no condition, so steps
    // that may take longer use waitUntil.
    static void settle() { QTest::qWait(20); }

    // Collects ids in the order the messages were sent and keeps repeats, so a comparison also
    // catches a request sent twice.
    QStringList requests(const QString &type) const
    {
        QStringList ids;
        for (const QString &text : channel.sentTexts()) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value("type").toString() == type)
                ids.append(message.value("id").toString());
        }
        return ids;
    }

    // Reads through the model, which works the text out when asked, so a moved clock shows at once
    // without an event or a refresh; an unlisted id gives an empty string.
    QString details(const QString &id) const
    {
        for (int row = 0; row < state->files().rowCount(); ++row) {
            const QModelIndex index = state->files().index(row);
            if (index.data(InternetSessionFiles::FileIdRole).toString() == id)
                return index.data(InternetSessionFiles::DetailsRole).toString();
        }
        return {};
    }

    // Delivers the whole content of a download the screen requested.
    void deliver(const InternetSharedFile &file, const QByteArray &bytes)
    {
        // A test may deliver several files, so the wait is for one save more than before.
        // ASSERT_TRUE leaves only this helper on failure; the calling test goes on.
        const size_t savesBefore = saver.saves.size();
        host.fileStart(file.id(), file.size());
        host.frame(file.id(), bytes);
        host.fileEnd(file.id());
        ASSERT_TRUE(waitUntil([&] { return saver.saves.size() > savesBefore; }, 5s));
    }

    QTemporaryDir cache;
    FakeDataChannel channel;
    ScriptedHost host {channel};
    FakeBrowserLauncher browser;
    FakeClipboard clipboard;
    FakeDownloadSaver saver;
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(10, 0));
    // Declared last so that it is destroyed first, while the channel, the fakes it was given
    // pointers to, the clock and the cache folder still exist.
    std::unique_ptr<InternetSessionScreenState> state;
};

TEST_F(GuestScreenTest, FollowsTheSessionStateWithTitleAndIcon)
{
    struct Case
    {
        InternetConnectionState state;
        const char *title;
        const char *icon;
    };
    const Case cases[] = {
        {InternetConnectionState::Disconnected, "Connection interrupted", "sync_problem"},
        {InternetConnectionState::Failed, "Direct connection unavailable", "link_off"},
        {InternetConnectionState::Connecting, "Connecting directly\u2026", "globe"},
        {InternetConnectionState::WaitingForPeer, "Waiting for the other device", "globe"},
        {InternetConnectionState::Preparing, "Preparing secure session\u2026", "globe"},
        {InternetConnectionState::Connected, "Direct connection established", "link"},
    };
    EXPECT_TRUE(state->connected());
    EXPECT_EQ(state->fileCount(), 3);
    for (const Case &c : cases) {
        state->session()->setState(c.state);
        settle();
        EXPECT_EQ(state->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(state->icon(), c.icon);
        EXPECT_EQ(state->connected(), c.state == InternetConnectionState::Connected);
    }
    EXPECT_FALSE(state->isHost());
}

TEST_F(GuestScreenTest, UnderTheTitleThePathTakenOrWhyNoneWasFound)
{
    // An unchecked cast, valid only while scriptedSession builds its session on a
    // FakePeerConnection.
    auto &peer = static_cast<FakePeerConnection &>(*state->session()->peerConnection());
    const QString encrypted = QString::fromUtf8(" \u2014 files still travel encrypted end to end");
    const struct
    {
        ConnectionRoute route;
        QString text;
    } routes[] = {
        {ConnectionRoute::Direct, "Direct connection"},
        {ConnectionRoute::RelayedUdp, "Relayed connection (UDP)" + encrypted},
        {ConnectionRoute::RelayedTcp, "Relayed connection (TCP)" + encrypted},
        {ConnectionRoute::Relayed, "Relayed connection" + encrypted},
    };
    QSignalSpy changes(state.get(), &InternetSessionScreenState::connectionStateChanged);
    for (const auto &c : routes) {
        peer.selectRoute(c.route);
        settle();
        EXPECT_EQ(state->connectionDetail(), c.text);
    }
    EXPECT_GE(changes.size(), 4);

    const struct
    {
        ConnectionFailureCause cause;
        const char *text;
    } failures[] = {
        {ConnectionFailureCause::NoRelayConfigured,
            "No direct path between the two devices, and no relay is configured."},
        {ConnectionFailureCause::RelayRefused, "The relay refused the credentials."},
        {ConnectionFailureCause::RelayUnreachable, "The relay could not be reached."},
        {ConnectionFailureCause::Unknown, "The direct connection could not be made."},
    };
    // Why no path was found is said for a guest that never got in; one that was in joins again.
    for (const auto &c : failures) {
        // Each cause gets a channel that was never opened and a new screen, because the fixture's
        // own guest is already in.
        FakeDataChannel unopened;
        InternetSessionScreenState joining {SharingServices {}};
        joining.setSession(scriptedSession(false, unopened, cache.path()));
        auto &joiningPeer = static_cast<FakePeerConnection &>(*joining.session()->peerConnection());
        // Set before the signal, so the cause is in place whenever the failure is handled.
        joiningPeer.cause = c.cause;
        Q_EMIT joiningPeer.connectionStateChanged(PeerConnectionState::Failed);
        settle();
        EXPECT_EQ(joining.connectionDetail(), c.text);
        joining.session()->setState(InternetConnectionState::Connecting);
        settle();
        EXPECT_EQ(joining.connectionDetail(), QString());
    }
}

TEST_F(GuestScreenTest, SelectAllFromAPartialSelectionThenClear)
{
    // One of three selected counts as not all, so the first toggle completes the selection and the
    // second empties it.
    state->setSelected("f2", true);
    EXPECT_FALSE(state->allSelected());
    state->toggleSelectAll();
    EXPECT_TRUE(state->allSelected());
    EXPECT_EQ(state->selectedCount(), 3);
    state->toggleSelectAll();
    EXPECT_EQ(state->selectedCount(), 0);
}

TEST_F(GuestScreenTest, DownloadSelectedSkipsARunningDownloadAndClearsAll)
{
    state->download("f2");
    // Selecting all includes the running f2, although a single setSelected on a running download
    // is refused below.
    state->toggleSelectAll();
    ASSERT_EQ(state->selectedCount(), 3);
    state->downloadSelected();
    ASSERT_EQ(saver.folderRequests.size(), 1u);
    // Three are selected, but f2 is already on its way, leaving two to fetch. In the requests f2
    // stands first, from the direct download, followed by f1 and f3 in list order.
    EXPECT_EQ(saver.folderRequests.back().fileCount, 2);
    saver.folderRequests.back().answer->resolve(QString("/home/ana/Downloads"));
    ASSERT_TRUE(waitUntil([&] { return requests("requestFile").size() == 3; }, 5s));
    EXPECT_EQ(requests("requestFile"), QStringList({"f2", "f1", "f3"}));
    EXPECT_EQ(state->selectedCount(), 0);
    // A running download's box cannot be checked.
    state->setSelected("f1", true);
    EXPECT_EQ(state->selectedCount(), 0);
}

TEST_F(GuestScreenTest, ASelectionIsSavedIntoOneFolderAndASingleFileThroughItsDialog)
{
    // Cancelling the folder starts nothing.
    state->setSelected("f1", true);
    state->setSelected("f3", true);
    state->downloadSelected();
    ASSERT_EQ(saver.folderRequests.size(), 1u);
    saver.folderRequests.back().answer->resolve(std::nullopt);
    settle();
    EXPECT_TRUE(requests("requestFile").isEmpty());

    state->setSelected("f1", true);
    state->setSelected("f3", true);
    state->downloadSelected();
    ASSERT_EQ(saver.folderRequests.size(), 2u);
    saver.folderRequests.back().answer->resolve(QString("/home/ana/Downloads"));
    ASSERT_TRUE(waitUntil([&] { return requests("requestFile").size() == 2; }, 5s));
    for (const InternetSharedFile &file : {alpha, gamma}) {
        host.fileStart(file.id(), file.size());
        // The bytes must match the announced size exactly; a short transfer is treated as failed,
        // as FailedDownloadShowsItsErrorUntilDismissed shows.
        host.frame(file.id(), QByteArray(int(file.size()), 'x'));
        host.fileEnd(file.id());
    }
    ASSERT_TRUE(waitUntil([&] { return saver.savedIntoFolder.size() == 2; }, 5s));
    // Each file is saved once its own download ends, so the two may come in either order.
    QStringList savedPaths;
    for (const auto &save : saver.savedIntoFolder) {
        EXPECT_EQ(save.folder, "/home/ana/Downloads");
        EXPECT_TRUE(QFile::exists(save.receivedPath));
        savedPaths.append(save.relativePath);
    }
    savedPaths.sort();
    EXPECT_EQ(savedPaths, QStringList({"docs/alpha.txt", "img/gamma.png"}));
    EXPECT_EQ(state->files().savedPath("f1"), "/home/ana/Downloads/docs/alpha.txt");
    EXPECT_TRUE(saver.saves.empty());

    // One file selected: its own save dialog, no folder.
    state->setSelected("f1", true);
    state->downloadSelected();
    // Still two, the cancelled and the accepted one, so the single file asked for no folder.
    EXPECT_EQ(saver.folderRequests.size(), 2u);
    deliver(alpha, "abcd");
    EXPECT_EQ(saver.saves.back().fileName, "alpha.txt");
}

TEST_F(GuestScreenTest, PauseFreezesElapsedTimeAndResumeLeavesItOut)
{
    state->download("f2");
    host.fileStart("f2", beta.size());
    host.frame("f2", QByteArray(beta.size() / 4, 'b'));
    // The frame is handled while the clock still reads the start time. Four seconds later 2560 KB
    // give 640.0 KB/s, and the 7680 KB left take 12 s.
    settle();
    now = now.addSecs(4);
    EXPECT_EQ(details("f2"),
        QString::fromUtf8("2.5 MB downloaded \u00b7 7.5 MB remaining\n"
                          "640.0 KB/s \u00b7 4s elapsed \u00b7 12s left"));

    state->togglePause("f2");
    now = now.addSecs(10);
    EXPECT_TRUE(details("f2").endsWith(QString::fromUtf8("4s elapsed \u00b7 paused")));
    state->togglePause("f2");
    // The clock is now 18 s past the start, of which 10 s were paused, so 8 s count as elapsed.
    // The 2.5 MB from before the pause do not count towards the speed after it, which leaves no
    // basis for a time left.
    now = now.addSecs(4);
    // The speed is that of the last seconds, in which nothing arrived.
    EXPECT_EQ(details("f2"),
        QString::fromUtf8("2.5 MB downloaded \u00b7 7.5 MB remaining\n"
                          "0 B/s \u00b7 8s elapsed \u00b7 calculating\u2026 left"));
    EXPECT_EQ(requests("pauseFile"), QStringList({"f2"}));
    EXPECT_EQ(requests("resumeFile"), QStringList({"f2"}));
}

TEST_F(GuestScreenTest, ProgressOfAFileNotDownloadingIsIgnored)
{
    QSignalSpy changes(&state->files(), &QAbstractItemModel::dataChanged);
    // Emitted directly for a listed file that has no download; it must neither touch a row nor
    // create a download entry.
    Q_EMIT state->session()->downloadProgressed({"f3", 1024, 2048});
    settle();
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(state->files().download("f3"), nullptr);
}

TEST_F(GuestScreenTest, SavedFileShowsANoticeAndCancelledSaveNothing)
{
    QSignalSpy notices(state.get(), &InternetSessionScreenState::notice);
    state->download("f1");
    deliver(alpha, "abcd");
    QFile received(saver.saves.back().receivedPath);
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), "abcd");
    EXPECT_EQ(saver.saves.back().fileName, "alpha.txt");
    // The card keeps its downloading look while the save dialog is open.
    EXPECT_NE(state->files().download("f1"), nullptr);
    // Answers the save dialog. Until then the download entry stays; afterwards the entry goes, the
    // notice comes and the saved path is kept.
    saver.saves.back().answer->resolve(true);
    ASSERT_TRUE(waitUntil([&] { return !state->files().download("f1"); }, 5s));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), "alpha.txt downloaded");
    // The card says where the file went and shows it in its folder.
    EXPECT_EQ(state->files().savedPath("f1"), "/saved/alpha.txt");
    QCoro::waitFor(state->runShowInFolder("f1"));
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened.back(), QUrl::fromLocalFile("/saved"));

    state->download("f1");
    deliver(alpha, "abcd");
    // A declined dialog ends the download quietly: the notice count stays at 1 from the first save
    // and no failure is set.
    saver.saves.back().answer->resolve(false);
    ASSERT_TRUE(waitUntil([&] { return !state->files().download("f1"); }, 5s));
    EXPECT_EQ(notices.count(), 1);
    EXPECT_TRUE(state->failure().isEmpty());
}

TEST_F(GuestScreenTest, FailedDownloadShowsItsErrorUntilDismissed)
{
    state->download("f3");
    host.fileStart("f3", gamma.size());
    // Five bytes of the announced 2048, so the end message finds an incomplete file.
    host.frame("f3", "short");
    host.fileEnd("f3");
    ASSERT_TRUE(waitUntil([&] { return !state->failure().isEmpty(); }, 5s));
    EXPECT_EQ(state->failure(), "Bad state: The transfer ended before the complete file arrived.");
    EXPECT_NE(state->files().download("f3"), nullptr);
    state->dismissFailure();
    EXPECT_EQ(state->files().download("f3"), nullptr);
    EXPECT_TRUE(state->failure().isEmpty());
    EXPECT_TRUE(saver.saves.empty());
}

TEST_F(GuestScreenTest, SessionClosingFailsEveryRunningDownload)
{
    state->download("f1");
    state->download("f2");
    host.sessionClosed();
    ASSERT_TRUE(waitUntil([&] { return state->title() == "Session closed"; }, 5s));
    EXPECT_FALSE(state->connected());
    ASSERT_TRUE(waitUntil([&] { return !state->failure().isEmpty(); }, 5s));
    EXPECT_EQ(state->failure(), "Bad state: The session was closed.");
    // Each of the two downloads failed with the same sentence, so the first dismissal uncovers the
    // second failure and it takes another to clear the screen.
    state->dismissFailure();
    EXPECT_EQ(state->failure(), "Bad state: The session was closed.");
    state->dismissFailure();
    EXPECT_TRUE(state->failure().isEmpty());
    EXPECT_FALSE(state->files().hasDownloads());
}

TEST_F(GuestScreenTest, RefreshMovesElapsedTimeOnWhileDownloading)
{
    state->download("f2");
    // Lets changes caused by the start of the download pass before the spy is attached. With no
    // frames sent, the dataChanged it then waits for must come from the screen's own refresh.
    settle();
    QSignalSpy changes(&state->files(), &QAbstractItemModel::dataChanged);
    now = now.addSecs(3);
    ASSERT_TRUE(changes.wait(2500));
    EXPECT_TRUE(details("f2").contains("3s elapsed"));
}

// The host's screen over a real session whose guest the test plays.
class HostScreenTest : public ::testing::Test
{
protected:
    HostScreenTest()
    {
        channel.setState(DataChannelState::Open);
        auto session = scriptedSession(true, channel);
        // Published before the screen receives the session, so the screen has to pick up a
        // catalogue that already exists.
        session->publishFiles({alpha, beta});
        state = std::make_unique<InternetSessionScreenState>(
            SharingServices {.clipboard = &clipboard});
        state->setSession(std::move(session));
    }

    int sessionClosedMessages() const
    {
        // filter matches substrings, so this counts each sent text that mentions sessionClosed,
        // without parsing the JSON.
        return int(channel.sentTexts().filter("sessionClosed").size());
    }

    FakeDataChannel channel;
    FakeClipboard clipboard;
    std::unique_ptr<InternetSessionScreenState> state;
};

TEST(InternetHostCountdown, ShowsTheShareTimeLeftAndStopsAtZero)
{
    FakeDataChannel channel;
    channel.setState(DataChannelState::Open);
    auto session = scriptedSession(true, channel);
    // Read now, because the session is moved into the screen below.
    const QDateTime expiry = session->expiresAt();
    QDateTime now = expiry.addSecs(-3725);
    InternetSessionScreenState state(SharingServices {}, [&] { return now; });
    state.setSession(std::move(session));
    QSignalSpy ticks(&state, &InternetSessionScreenState::remainingChanged);

    // 3725 s is 1 h 2 min 5 s. Hours appear only when there are some, and after the expiry the
    // label stays at zero instead of going negative.
    const std::pair<qint64, const char *> cases[]
        = {{-3725, "1:02:05"}, {-90, "01:30"}, {0, "00:00"}, {30, "00:00"}};
    for (const auto &[secondsFromExpiry, label] : cases) {
        now = expiry.addSecs(secondsFromExpiry);
        EXPECT_EQ(state.remainingText().toStdString(), label);
    }
    // The test's clock stands still here, so the signal must come from the screen itself and not
    // from a change of time.
    EXPECT_TRUE(ticks.wait(5000)) << "the countdown does not move on by itself";

    FakeDataChannel guestChannel;
    InternetSessionScreenState guest(SharingServices {}, [&] { return now; });
    guest.setSession(scriptedSession(false, guestChannel));
    EXPECT_EQ(guest.remainingText(), "");
}

TEST_F(HostScreenTest, ShowsItsCatalogueAndCopiesTheJoinLink)
{
    EXPECT_TRUE(state->isHost());
    EXPECT_EQ(state->fileCount(), 2);
    QSignalSpy notices(state.get(), &InternetSessionScreenState::notice);
    awaitTask(state->runCopyLink());
    EXPECT_EQ(clipboard.text, scriptedToken().uri().toString(QUrl::FullyEncoded));
    EXPECT_EQ(clipboard.text, state->joinUrl());
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), "Internet join link copied");
    EXPECT_EQ(notices.at(0).at(1).toInt(), 4000);
}

TEST_F(HostScreenTest, StopClosesTheSessionOnceThenReturnsToTheFirstScreen)
{
    QSignalSpy returns(state.get(), &InternetSessionScreenState::returnToFirstScreen);
    awaitTask(state->runStopSession());
    EXPECT_EQ(returns.count(), 1);
    EXPECT_EQ(channel.closeCalls, 1);
    // Destroying the screen also closes its session, so after an explicit stop this is where a
    // second close could happen; the 200 ms give one time to show.
    state.reset();
    QTest::qWait(200);
    EXPECT_EQ(sessionClosedMessages(), 1);
    EXPECT_EQ(channel.closeCalls, 1);
}

TEST_F(HostScreenTest, DisposalClosesTheSessionOnce)
{
    // A QPointer turns null when its object is deleted. The session may outlive the screen while
    // it closes, so the counts are read only after it has gone.
    QPointer<InternetPeerSession> session = state->session();
    state.reset();
    ASSERT_TRUE(waitUntil([&] { return !session; }, 5s)) << "the session was never released";
    EXPECT_EQ(sessionClosedMessages(), 1);
    EXPECT_EQ(channel.closeCalls, 1);
}

} // namespace

namespace {

// The host's list of guests as the screen shows it: who is in, what each receives, and STOP's
// word on those still downloading; a guest whose channel goes is shown gone.
TEST(InternetHostGuests, ListsEachGuestWithWhatItReceivesUntilItLeaves)
{
    QTemporaryDir share;
    QFile file(share.filePath("report.pdf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(3 * 1024 * 1024, 'r'));
    file.close();
    InternetShareSource source = awaitTask(
        InternetShareSource::fromSelection(ShareSelection::fromOriginalFolder(share.path())));
    FakeDataChannel channel;
    // Built by hand because this session needs a source with a real file to send, which the
    // scripted sessions above are not given.
    auto session = std::make_unique<InternetPeerSession>(scriptedToken(), true,
        QDateTime::currentDateTimeUtc().addSecs(3600), std::make_unique<FakePeerConnection>(),
        InternetRecordCleanup {}, source);
    session->attachChannel(&channel);
    InternetSessionScreenState state {SharingServices {}};
    state.setSession(std::move(session));
    EXPECT_TRUE(state.guests().isEmpty());

    channel.setState(DataChannelState::Open);
    // Despite its type it plays the guest here: it just feeds incoming messages into the channel.
    const ScriptedHost guest {channel};
    // U+202E reverses the direction of the text after it, so a device name holding it could
    // disguise what the host reads.
    guest.text({{"type", "hello"}, {"guestId", "g1"}, {"device", "Phone\u202e"}});
    ASSERT_TRUE(waitUntil([&] { return state.guests().size() == 1; }));
    // A copy of the guest's values at this moment; later states need a new call to guests(), as
    // the waits below make.
    QVariantMap shown = state.guests().first().toMap();
    // The device text is the peer's: shown with its format characters escaped.
    EXPECT_EQ(shown["name"].toString(), "Guest 1 (Phone\\u202e)");
    EXPECT_EQ(shown["state"].toString(), "connected");
    EXPECT_TRUE(shown["activity"].toString().startsWith("Idle"))
        << shown["activity"].toString().toStdString();
    EXPECT_EQ(state.stopWarning(), "");

    // The channel holds back the file, so the guest stays in the middle of it.
    channel.buffered = 9 * 1024 * 1024;
    guest.text({{"type", "requestFile"}, {"id", source.files().first().id()}});
    ASSERT_TRUE(waitUntil([&] {
        return state.guests().first().toMap()["activity"].toString().startsWith(
            "Receiving report.pdf: ");
    }));
    EXPECT_EQ(state.stopWarning(), "Guest 1 (Phone\\u202e) is still downloading.");

    channel.setState(DataChannelState::Closed);
    // The entry stays in the list after the channel closes, marked gone, and no longer counts for
    // the stop warning.
    ASSERT_TRUE(waitUntil([&] { return state.guests().first().toMap()["state"] == "gone"; }));
    EXPECT_TRUE(state.guests().first().toMap()["activity"].toString().startsWith("Gone"));
    EXPECT_EQ(state.stopWarning(), "");
    EXPECT_EQ(state.title(), "Waiting for the other device");
}

} // namespace
