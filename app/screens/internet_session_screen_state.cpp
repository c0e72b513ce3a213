/*
 * Ties a peer session to what the screen shows and lets the user do. setSession connects the
 * session's signals, then copies its present guests, files and state, and later signals keep those
 * copies up to date. Downloads, saving, copying and stopping are coroutines started without being
 * awaited, and the screen may be destroyed while one is suspended. They therefore hold a QPointer
 * to the screen and test it after waiting before they touch a member, and those that wait on the
 * session hold a shared pointer to it. Failed downloads queue up and are shown one at a time.
 */
#include "screens/internet_session_screen_state.h"

#include "domain/errors.h"
#include "platform/browser/browser_launcher.h"
#include "platform/clipboard/clipboard.h"
#include "screens/host_session_screen_state.h"
#include "screens/internet_session_format.h"
#include "services/files/download_saver.h"
#include "services/internet/internet_connection_path.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <stdexcept>

namespace {

const char copiedText[] = "Internet join link copied";
const char downloadedSuffix[] = " downloaded";

} // namespace

void closeDetached(std::shared_ptr<InternetPeerSession> session)
{
    if (!session)
        return;
    // The session is a parameter of the coroutine, not a capture: parameters are kept in the
    // coroutine's frame until it ends, while the lambda object itself is gone after this
    // statement.
    [](std::shared_ptr<InternetPeerSession> held) -> QCoro::Task<> { co_await held->close(); }(
                                                      std::move(session));
}

InternetSessionScreenState::InternetSessionScreenState(QObject *parent)
    : InternetSessionScreenState(SharingServices::current(), &QDateTime::currentDateTime, parent)
{
}

// m_files is built from m_now, so m_now has to stay declared before it in the class.
InternetSessionScreenState::InternetSessionScreenState(
    const SharingServices &services, std::function<QDateTime()> now, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_now(std::move(now))
    , m_files(m_now)
{
    connect(&m_files, &InternetSessionFiles::selectionChanged, this,
        &InternetSessionScreenState::selectionChanged);
    // allSelected compares the selection with the number of files, so a new list can change it
    // even when the selection stays the same; hence both signals.
    connect(&m_files, &QAbstractItemModel::modelReset, this, [this] {
        emit filesChanged();
        emit selectionChanged();
    });
    m_refresh.setInterval(refreshInterval);
    // Elapsed time, speed and the host's time left move on even when no progress arrives, so they
    // are refreshed on each tick.
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if (m_files.hasDownloads())
            m_files.refreshDownloads();
        if (isHost())
            emit remainingChanged();
    });
}

InternetSessionScreenState::~InternetSessionScreenState()
{
    m_refresh.stop();
    // The close may still be running when this object is gone, and signals the session sends
    // meanwhile must not reach it.
    if (m_session)
        disconnect(m_session.get(), nullptr, this, nullptr);
    closeDetached(std::move(m_session));
}

void InternetSessionScreenState::setSessionObject(QObject *session)
{
    auto *peerSession = qobject_cast<InternetPeerSession *>(session);
    // Setting the session already held must do nothing: going on would close it and give it a
    // second owner.
    if (peerSession == m_session.get())
        return;
    // A parent would delete the session as well, while the shared pointer owns it from here on. A
    // null object, or one of another type, arrives here as null and just ends the present session.
    if (peerSession)
        peerSession->setParent(nullptr);
    setSession(std::unique_ptr<InternetPeerSession>(peerSession));
}

void InternetSessionScreenState::setSession(std::unique_ptr<InternetPeerSession> session)
{
    // Every connection below has this object as its receiver or context, so this one call drops
    // the lambdas too, and a late signal from the old session can't alter the view of the new one.
    if (m_session)
        disconnect(m_session.get(), nullptr, this, nullptr);
    closeDetached(std::move(m_session));
    // Deleted from the event loop: the last holder may let go inside one of its signals.
    m_session = std::shared_ptr<InternetPeerSession>(
        session.release(), [](InternetPeerSession *held) { held->deleteLater(); });
    emit sessionChanged();
    emit remainingChanged();
    if (!m_session) {
        m_refresh.stop();
        return;
    }
    InternetPeerSession *peer = m_session.get();
    connect(peer, &InternetPeerSession::stateChanged, this, &InternetSessionScreenState::setState);
    // A new route leaves m_state as it is, so setState would drop it; the signal is sent directly
    // to have the connection's texts read again.
    connect(peer, &InternetPeerSession::routeChanged, this,
        &InternetSessionScreenState::connectionStateChanged);
    connect(peer, &InternetPeerSession::manifestChanged, this,
        [this](const QList<InternetSharedFile> &files) { m_files.setFiles(files); });
    connect(peer, &InternetPeerSession::downloadProgressed, this,
        &InternetSessionScreenState::onProgress);
    connect(peer, &InternetPeerSession::guestCouldNotConnect, this, [this](const QString &why) {
        emit notice(QStringLiteral("A guest could not connect: ") + why, defaultNoticeMs);
    });
    connect(peer, &InternetPeerSession::guestsChanged, this,
        [this](const QList<InternetGuest> &guests) {
            m_guests = guests;
            emit guestsChanged();
        });
    // The signals tell only of later changes, so what the session already knows is fetched once
    // here.
    m_guests = peer->guests();
    emit guestsChanged();
    m_files.setFiles(peer->files());
    setState(peer->state());
    m_refresh.start();
}

QString InternetSessionScreenState::joinUrl() const
{
    return m_session ? m_session->joinUrl().toString(QUrl::FullyEncoded) : QString();
}

QVariantList InternetSessionScreenState::guests() const
{
    QVariantList shown;
    for (const InternetGuest &guest : m_guests) {
        const char *state = "connected";
        const char *icon = "router";
        if (guest.state == InternetGuestState::Reconnecting) {
            state = "reconnecting";
            icon = "sync_problem";
        } else if (guest.state == InternetGuestState::Gone) {
            state = "gone";
            icon = "link_off";
        }
        shown.append(QVariantMap {
            {QStringLiteral("name"), guestName(guest)},
            {QStringLiteral("state"), QLatin1String(state)},
            {QStringLiteral("icon"), QLatin1String(icon)},
            {QStringLiteral("since"),
                QStringLiteral("Connected since %1")
                    .arg(guest.connectedSince.toLocalTime().toString(QStringLiteral("HH:mm")))},
            {QStringLiteral("activity"), guestActivity(guest)},
        });
    }
    return shown;
}

// A guest that is reconnecting in the middle of a file counts as downloading too. One name stands
// alone, two give "A and B are", three "A, B and C are".
QString InternetSessionScreenState::stopWarning() const
{
    QStringList downloading;
    for (const InternetGuest &guest : m_guests) {
        if (guest.state != InternetGuestState::Gone && !guest.fileName.isEmpty())
            downloading.append(guestName(guest));
    }
    if (downloading.isEmpty())
        return {};
    const QString names = downloading.size() == 1
        ? downloading.first()
        : downloading.mid(0, downloading.size() - 1).join(QStringLiteral(", "))
            + QStringLiteral(" and ") + downloading.last();
    return names
        + (downloading.size() == 1 ? QStringLiteral(" is still downloading.")
                                   : QStringLiteral(" are still downloading."));
}

// Being host implies that there is a session, so m_session needs no check of its own. Past the
// expiry the time left stays at zero.
QString InternetSessionScreenState::remainingText() const
{
    if (!isHost())
        return {};
    const qint64 left = m_now().msecsTo(m_session->expiresAt());
    return remainingLabel(std::chrono::milliseconds(std::max<qint64>(left, 0)));
}

QString InternetSessionScreenState::title() const
{
    return connectionStateTitle(m_state);
}

QString InternetSessionScreenState::icon() const
{
    return connectionStateIcon(m_state);
}

// An interrupted connection still shows the session's route; only a failed one gives a reason.
QString InternetSessionScreenState::connectionDetail() const
{
    if (!m_session)
        return {};
    switch (m_state) {
    case InternetConnectionState::Failed:
        return m_session->failureText();
    case InternetConnectionState::Connected:
    case InternetConnectionState::Disconnected:
        return connectionRouteText(m_session->route());
    default:
        return {};
    }
}

void InternetSessionScreenState::setState(InternetConnectionState state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit connectionStateChanged();
}

void InternetSessionScreenState::onProgress(const InternetDownloadProgress &progress)
{
    // Progress for a file without a download is dropped: setProgress then returns false, which
    // needs no answer here.
    m_files.setProgress(progress.id, progress.fraction());
}

void InternetSessionScreenState::setSelected(const QString &id, bool selected)
{
    // A downloading file's box is disabled: it keeps its value.
    if (m_files.download(id))
        return;
    m_files.setSelected(id, selected);
}

void InternetSessionScreenState::toggleSelectAll()
{
    if (allSelected())
        m_files.clearSelection();
    else
        m_files.selectAll();
}

// An id no longer in the list is ignored. runDownload takes its own copy of the file, because the
// pointer into the list may not survive a change of the list during the download.
void InternetSessionScreenState::download(const QString &id)
{
    if (const InternetSharedFile *file = m_files.file(id))
        runDownload(*file);
}

QCoro::Task<> InternetSessionScreenState::runDownloadSelected()
{
    QList<InternetSharedFile> starting;
    for (const InternetSharedFile &file : m_files.files()) {
        if (m_files.isSelected(file.id()) && !m_files.download(file.id()))
            starting.append(file);
    }
    // The files to start are copied out first, since this empties the selection they were picked
    // by. It happens before the folder is asked for, so the selection is gone even if no folder is
    // chosen.
    m_files.clearSelection();
    std::optional<QString> folder;
    if (starting.size() >= 2) {
        QPointer<InternetSessionScreenState> self(this);
        DownloadSaver *saver = m_services.downloadSaver;
        try {
            if (!saver)
                throw std::runtime_error("Saving files is not available.");
            folder = co_await saver->chooseSaveFolder(int(starting.size()));
        } catch (...) {
            if (self)
                emit notice(errorText(std::current_exception()), defaultNoticeMs);
            co_return;
        }
        // Without a folder none of the files is started.
        if (!self || !folder || folder->isEmpty())
            co_return;
    }
    // The tasks are not awaited, so one download doesn't hold up the next. A file whose download
    // began while the folder was being chosen is skipped by the check at the top of runDownload. A
    // single file passes no folder and so gets its save dialog.
    for (const InternetSharedFile &file : std::as_const(starting))
        runDownload(file, folder);
}

void InternetSessionScreenState::togglePause(const QString &id)
{
    const DownloadUiState *running = m_files.download(id);
    const InternetSharedFile *file = m_files.file(id);
    if (!running || !file || !m_session)
        return;
    try {
        if (running->paused) {
            m_files.resume(id);
            m_session->resumeDownload(*file);
        } else {
            m_files.pause(id);
            m_session->pauseDownload(*file);
        }
    } catch (const std::exception &) {
        // The channel is gone; the download then fails with the session and says so.
    }
}

void InternetSessionScreenState::dismissFailure()
{
    if (m_failures.isEmpty())
        return;
    // Only now does the failed download leave the list, which lets the file be downloaded again.
    // The signal then brings up the next failure in the queue, or an empty text when there is
    // none.
    m_files.finishDownload(m_failures.dequeue().id);
    emit failureChanged();
}

// Fetches the file through the session, saves it, then reports the outcome. Both parameters are
// taken by value because the coroutine outlives the call that started it.
QCoro::Task<> InternetSessionScreenState::runDownload(
    InternetSharedFile file, std::optional<QString> selectionFolder)
{
    // One download per file at a time. A failed one still counts until its dialog is closed, as it
    // stays listed until dismissFailure.
    if (!m_session || m_files.download(file.id()))
        co_return;
    QPointer<InternetSessionScreenState> self(this);
    std::shared_ptr<InternetPeerSession> session = m_session;
    DownloadSaver *saver = m_services.downloadSaver;
    // Has to come before the first wait, or a second request for the same file would pass the
    // check above.
    m_files.startDownload(file.id());
    std::optional<QString> received;
    std::optional<QString> saved;
    std::optional<QString> failure;
    try {
        if (!saver)
            throw std::runtime_error("Saving files is not available.");
        // The path is stored before saving starts, so that the handler below can tell a failed
        // save, which leaves a file to remove, from a failed transfer.
        received = (co_await session->download(file)).path;
        // Nobody is left to choose where the file goes.
        if (!self) {
            QFile::remove(*received);
            co_return;
        }
        // The chosen folder is shared by several files, so the relative path is handed on to tell
        // apart equal names such as a/x.txt and b/x.txt; the dialog gets the bare name.
        if (selectionFolder) {
            saved = saver->saveIntoFolder(*selectionFolder, file.relativePath(), *received);
        } else {
            saved = co_await saver->saveDownloadedFile(file.name(), *received);
        }
    } catch (...) {
        failure = errorText(std::current_exception());
        // A save that failed part-way leaves the received file behind; it is of no use now.
        if (received)
            QFile::remove(*received);
    }
    // Tested again because the screen may have gone during the save dialog or a failing transfer.
    if (!self)
        co_return;
    if (failure) {
        // The card keeps its downloading look until the dialog is closed.
        m_failures.enqueue({file.id(), *failure});
        // Only the first failure in the queue is on show. When two downloads fail, the second adds
        // itself silently and appears once dismissFailure removes the first.
        if (m_failures.size() == 1)
            emit failureChanged();
        co_return;
    }
    // A save can end with neither a path nor an error; the card then returns to idle without a
    // notice.
    if (saved) {
        m_files.setSaved(file.id(), *saved);
        emit notice(file.name() + QLatin1String(downloadedSuffix), defaultNoticeMs);
    }
    m_files.finishDownload(file.id());
}

QCoro::Task<> InternetSessionScreenState::runShowInFolder(QString id)
{
    const QString path = m_files.savedPath(id);
    BrowserLauncher *browser = m_services.browser;
    if (path.isEmpty() || !browser)
        co_return;
    QPointer<InternetSessionScreenState> self(this);
    // The folder is opened, not the file: for /home/docs/a.pdf that is /home/docs. A result with a
    // value is the reason it failed.
    const std::optional<QString> failure
        = co_await browser->open(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    if (failure && self)
        emit notice(QStringLiteral("Unable to open the folder. ") + *failure, defaultNoticeMs);
}

QCoro::Task<> InternetSessionScreenState::runCopyLink()
{
    QPointer<InternetSessionScreenState> self(this);
    Clipboard *clipboard = m_services.clipboard;
    const QString link = joinUrl();
    if (clipboard)
        co_await clipboard->setText(link);
    if (self)
        emit notice(QString::fromLatin1(copiedText), copiedNoticeMs);
}

QCoro::Task<> InternetSessionScreenState::runStopSession()
{
    QPointer<InternetSessionScreenState> self(this);
    // The local copy keeps the session alive until its close has finished, even if the screen lets
    // go of it or gets another one meanwhile.
    std::shared_ptr<InternetPeerSession> session = m_session;
    if (session)
        co_await session->close();
    // Sent only after the close, or straight away when there was no session to close.
    if (self)
        emit returnToFirstScreen();
}
