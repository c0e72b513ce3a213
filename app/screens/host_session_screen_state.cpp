/*
 * Shows a running LAN share to its host, with a countdown to expiry and actions to open, copy and
 * stop it. setServer is the entry point: it lets go of any earlier server, adopts the new one and
 * starts a timer whose ticks make the views read the remaining time again. The server is held both
 * by a shared pointer and by QObject parenthood, and release undoes the two together. The actions
 * are coroutines that may outlast the screen, so they keep what they need in locals and emit only
 * while the screen exists.
 */
#include "screens/host_session_screen_state.h"

#include "platform/browser/browser_launcher.h"
#include "platform/clipboard/clipboard.h"

#include <QDateTime>

namespace {

using namespace std::chrono;

const char openFailedText[] = "Unable to open the share URL.";
const char copiedText[] = "Share URL copied";

} // namespace

// Fractions of a second are cut off, not rounded: 3,725,900 ms gives 3725 s, so 1 hour, 2 minutes
// and 5 seconds, shown as "1:02:05", while 59,999 ms shows "00:59". Negative input is raised to
// zero first.
QString remainingLabel(std::chrono::milliseconds remaining)
{
    const auto total = duration_cast<seconds>(std::max(remaining, milliseconds::zero())).count();
    const auto hoursPart = total / 3600;
    const auto minutesPart = total / 60 % 60;
    const auto secondsPart = total % 60;
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg(minutesPart, 2, 10, QLatin1Char('0'))
                                          .arg(secondsPart, 2, 10, QLatin1Char('0'));
    if (hoursPart > 0)
        return QStringLiteral("%1:%2").arg(hoursPart).arg(minutesAndSeconds);
    return minutesAndSeconds;
}

HostSessionScreenState::HostSessionScreenState(QObject *parent)
    : HostSessionScreenState(SharingServices::current(), parent)
{
}

HostSessionScreenState::HostSessionScreenState(const SharingServices &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
{
    m_countdown.setInterval(tickInterval);
    connect(&m_countdown, &QTimer::timeout, this, &HostSessionScreenState::tick);
}

HostSessionScreenState::~HostSessionScreenState()
{
    m_countdown.stop();
    release();
}

// The server's parent is the screen that shows it (so the setup screen knows it was taken);
// ownership itself is shared, since a stop may outlive the screen.
void HostSessionScreenState::setServer(HostServerHandle *server)
{
    if (server == m_server.get())
        return;
    release();
    if (server) {
        // This needs a server that a shared_ptr already owns; a plain new or stack object would
        // make shared_from_this throw.
        m_server = server->shared_from_this();
        server->setParent(this);
        connect(server, &HostServerHandle::refusedLoginAttemptsChanged, this,
            &HostSessionScreenState::refusedAttemptsChanged);
    }
    emit shareChanged();
    emit refusedAttemptsChanged();
    emit remainingChanged();
    // A share that has already expired is still shown, but its countdown does not start.
    if (server && remaining() > milliseconds::zero())
        m_countdown.start();
    else
        m_countdown.stop();
    emit countingChanged();
}

QString HostSessionScreenState::shareUrl() const
{
    return m_server ? m_server->session().shareUrl().toString(QUrl::FullyEncoded) : QString();
}

QString HostSessionScreenState::displayName() const
{
    return m_server ? m_server->session().selection().displayName() : QString();
}

bool HostSessionScreenState::passwordRequired() const
{
    return m_server && m_server->session().passwordProtected();
}

milliseconds HostSessionScreenState::remaining() const
{
    if (!m_server)
        return milliseconds::zero();
    // Worked out afresh from the wall clock on each call, so late or missed ticks add no drift.
    // After expiry the difference is negative and is raised to 0.
    const qint64 left = QDateTime::currentDateTime().msecsTo(m_server->session().expiresAt());
    return milliseconds(std::max<qint64>(left, 0));
}

void HostSessionScreenState::release()
{
    if (!m_server)
        return;
    disconnect(m_server.get(), nullptr, this, nullptr);
    // The parent must be cleared while this object still exists. Otherwise the QObject destructor
    // would delete the server as a child although shared pointers still own it.
    m_server->setParent(nullptr);
    stopDetached(std::move(m_server));
}

void HostSessionScreenState::tick()
{
    emit remainingChanged();
    // The server closes itself at expiry; the screen only stops counting and stays as it is.
    if (remaining() == milliseconds::zero()) {
        m_countdown.stop();
        emit countingChanged();
    }
}

QCoro::Task<> HostSessionScreenState::runOpenShareInBrowser()
{
    QPointer<HostSessionScreenState> self(this);
    BrowserLauncher *browser = m_services.browser;
    // Read before the await, so the notice names the URL that was tried even if the server has
    // been replaced meanwhile.
    const QUrl url(shareUrl());
    std::optional<QString> failure = QStringLiteral("No browser is available.");
    if (browser)
        failure = co_await browser->open(url);
    // The reason, and the URL to open by hand.
    if (failure && self)
        emit notice(QStringLiteral("%1 %2\nOpen %3 in a browser.")
                        .arg(QString::fromLatin1(openFailedText), *failure, url.toString()),
            failureNoticeMs);
}

QCoro::Task<> HostSessionScreenState::runCopyUrl()
{
    QPointer<HostSessionScreenState> self(this);
    Clipboard *clipboard = m_services.clipboard;
    const QString url = shareUrl();
    if (clipboard)
        co_await clipboard->setText(url);
    if (self)
        emit notice(QString::fromLatin1(copiedText), noticeMs);
}

QCoro::Task<> HostSessionScreenState::runStopSharing()
{
    if (!m_server)
        co_return;
    QPointer<HostSessionScreenState> self(this);
    // Held here, so the server outlives a screen that goes away while it stops.
    std::shared_ptr<HostServerHandle> server = m_server;
    // The return to the first screen waits until the stop has finished.
    co_await server->stop();
    if (self)
        emit returnToFirstScreen();
}
