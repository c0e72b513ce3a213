/*
 * Drives a joined session from the guest's side: it waits for the file list, plans the fetch, then
 * downloads, places and journals the files one after another. run() is the main path, a coroutine
 * that sleeps between session events, while the signal handlers set up in the constructor print
 * states, routes, lanes and progress alongside it. Both use the stopped flag, the id of the
 * current file and the progress display. A stop sets the flag and closes the session, and run()
 * then ends with its own status.
 */
#include "share_receiver.h"

#include "domain/byte_size.h"
#include "domain/errors.h"
#include "domain/free_space.h"
#include "domain/visible_text.h"
#include "internet_terminal.h"
#include "received_files.h"
#include "screens/internet_session_format.h"
#include "services/files/received_file_placement.h"
#include "services/internet/internet_connection_path.h"

#include <QFile>
#include <QPromise>
#include <qcoro/qcorofuture.h>

namespace {

// Completes at the session's next state change, file list or end of notifications.
QFuture<void> nextSessionEvent(InternetPeerSession &session)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // Filled after the handler is made, so it has to be shared for the handler to see all three
    // connections. The first signal cuts them all, which makes each future good for one event.
    auto connections = std::make_shared<QList<QMetaObject::Connection>>();
    const auto done = [promise, connections] {
        for (const auto &connection : std::as_const(*connections))
            QObject::disconnect(connection);
        if (!promise->future().isFinished())
            promise->finish();
    };
    connections->append(
        QObject::connect(&session, &InternetPeerSession::stateChanged, &session, done));
    connections->append(
        QObject::connect(&session, &InternetPeerSession::manifestChanged, &session, done));
    connections->append(
        QObject::connect(&session, &InternetPeerSession::notificationsClosed, &session, done));
    return promise->future();
}

} // namespace

// The journal is built from m_folder, since folder has been moved from by then; this relies on
// m_folder being declared before m_journal.
ShareReceiver::ShareReceiver(InternetPeerSession &session, QString folder, QStringList requested,
    QString journalFolder, std::ostream &out, std::ostream &err, bool terminal)
    : m_session(session)
    , m_folder(std::move(folder))
    , m_requested(std::move(requested))
    , m_journal(journalFolder, session.token().sessionId(), m_folder, session.expiresAt())
    , m_out(out)
    , m_err(err)
    , m_progress(out, terminal)
{
    connect(&m_session, &InternetPeerSession::stateChanged, this,
        [this](InternetConnectionState state) {
            // run() deals with a closed session itself, and after stop() no more states are
            // printed.
            if (state == InternetConnectionState::Closed || m_stopped)
                return;
            m_progress.abandon();
            m_shownState = state;
            m_out << connectionStateTitle(state).toStdString() << std::endl;
            if (state == InternetConnectionState::Connected)
                printRoute(m_session.route());
        });
    // A path chosen again while connected is news; before, it shows with the connection.
    connect(&m_session, &InternetPeerSession::routeChanged, this, [this](ConnectionRoute route) {
        if (!m_stopped && m_shownState == InternetConnectionState::Connected)
            printRoute(route);
    });
    // The exchange stores the count while comparing it: from 1, a change to 3 prints and a second
    // 3 is silent. A 0 is turned away first and so is never stored.
    connect(&m_session, &InternetPeerSession::lanesChanged, this, [this](int lanes) {
        // Between connections the count falls to 0; the next connection starts at one again.
        if (m_stopped || lanes == 0 || lanes == std::exchange(m_shownLanes, lanes))
            return;
        m_progress.abandon();
        m_out << "Receiving " << laneCountText(lanes).toStdString() << '.' << std::endl;
    });
    connect(&m_session, &InternetPeerSession::downloadProgressed, this,
        [this](const InternetDownloadProgress &progress) {
            // Progress reported for another file must not move the current file's display.
            if (progress.id == m_currentId)
                m_progress.update(progress.receivedBytes);
        });
}

void ShareReceiver::printRoute(ConnectionRoute route)
{
    const QString text = connectionRouteText(route);
    if (text.isEmpty())
        return;
    m_progress.abandon();
    m_out << text.toStdString() << std::endl;
}

void ShareReceiver::stop()
{
    if (m_stopped)
        return;
    // Set before closing, as state changes that close() brings about would otherwise be printed.
    m_stopped = true;
    m_progress.abandon();
    m_session.close();
}

QCoro::Task<bool> ShareReceiver::waitForFiles()
{
    // Other events end the wait too, so the list is looked at again each time. It is tested before
    // the state: files that have arrived count even if the session has since closed.
    while (m_session.files().isEmpty()) {
        const InternetConnectionState state = m_session.state();
        if (state == InternetConnectionState::Closed || state == InternetConnectionState::Failed)
            co_return false;
        co_await nextSessionEvent(m_session);
    }
    co_return true;
}

QCoro::Task<bool> ShareReceiver::waitForConnection()
{
    // Between two connections a request has nowhere to go; the rejoin comes by itself.
    while (m_session.state() != InternetConnectionState::Connected) {
        const InternetConnectionState state = m_session.state();
        if (m_stopped || state == InternetConnectionState::Closed
            || state == InternetConnectionState::Failed)
            co_return false;
        // Nothing suspends between the checks above and this call, which looks out for the next
        // change before run() goes to sleep.
        co_await nextSessionEvent(m_session);
    }
    co_return true;
}

QCoro::Task<bool> ShareReceiver::receive(const InternetSharedFile &file)
{
    // A file found in the journal counts as received and needs no connection.
    if (const auto placed = m_journal.placedName(file)) {
        m_out << visibleText(file.relativePath()).toStdString() << "  "
              << formatSize(file.size()).toStdString() << ", received before"
              << (*placed == file.relativePath() ? std::string()
                                                 : " as " + visibleText(*placed).toStdString())
              << std::endl;
        co_return true;
    }
    if (!co_await waitForConnection())
        co_return false;
    // Set before the download starts, or its progress would be ignored.
    m_currentId = file.id();
    m_progress.begin(visibleText(file.relativePath()), file.size());
    std::optional<InternetDownloadedFile> downloaded;
    try {
        // The download is assembled elsewhere and moved here, so this disk needs room too.
        requireFreeSpace(freeBytesAt(m_folder), file.size());
        downloaded = co_await m_session.download(file);
        const QString placed = placeReceivedFile(m_folder, file.relativePath(), downloaded->path);
        // Noted only after placement has succeeded, and under the name the file really got.
        m_journal.notePlaced(file, placed);
        m_progress.finish(placed == file.relativePath()
                ? QString()
                : QStringLiteral("saved as ") + visibleText(placed));
        co_return true;
    } catch (...) {
        m_progress.abandon();
        // There is a value only when the download finished but a later step threw, such as
        // placement; the assembled copy would otherwise stay behind.
        if (downloaded)
            QFile::remove(downloaded->path);
        if (!m_stopped)
            m_err << "tavilo-share: " << visibleText(file.relativePath()).toStdString()
                  << " was not received: "
                  << visibleText(commandErrorText(std::current_exception())).toStdString()
                  << std::endl;
    }
    co_return false;
}

QCoro::Task<int> ShareReceiver::run()
{
    const bool haveFiles = co_await waitForFiles();
    // Asked first, since a stop can also make the wait for files fail and must give its own
    // status.
    if (m_stopped)
        co_return stopped;
    if (!haveFiles) {
        m_err << "tavilo-share: "
              << (m_session.state() == InternetConnectionState::Failed
                         ? m_session.failureText().toStdString()
                         : "The session ended before the file list arrived.")
              << std::endl;
        co_await m_session.close();
        co_return someMissing;
    }

    const ReceivePlan plan = planReceive(m_session.files(), m_requested, m_folder);
    for (const QString &refusal : plan.refusals)
        m_err << "tavilo-share: " << refusal.toStdString() << std::endl;
    for (const QString &request : plan.unmatched)
        m_err << "tavilo-share: No file of this share is at " << request.toStdString() << '.'
              << std::endl;
    // A refused or unmatched path already makes the result incomplete, though the planned files
    // are still fetched.
    bool complete = plan.refusals.isEmpty() && plan.unmatched.isEmpty();
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        if (m_session.state() == InternetConnectionState::Closed) {
            // With 5 planned files and the close seen at i = 2, this reports 3.
            m_err << "tavilo-share: The session ended; " << plan.files.size() - i
                  << " more files were not received." << std::endl;
            complete = false;
            break;
        }
        // The receive has to stand first: after one failure, "complete && ..." would short-circuit
        // and skip every later file.
        complete = co_await receive(plan.files.at(i)) && complete;
        if (m_stopped)
            co_return stopped;
    }
    co_await m_session.close();
    co_return complete ? allReceived : someMissing;
}
