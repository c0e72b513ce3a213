#include "screens/host_session_screen_state.h"

#include "platform/browser/browser_launcher.h"
#include "platform/clipboard/clipboard.h"
#include "screens/running_lan_share.h"
#include "services/lan/lan_share_starter.h"

#include <QDateTime>

namespace {

using namespace std::chrono;

const char openFailedText[] = "Unable to open the share URL.";
const char copiedText[] = "Share URL copied";

} // namespace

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
    // The share is a child: its destruction with this state stops the server without waiting.
    m_countdown.stop();
}

void HostSessionScreenState::setShare(RunningLanShare *share)
{
    if (share == m_share)
        return;
    delete m_share.data();
    m_share = share;
    if (share)
        share->setParent(this);
    emit shareChanged();
    emit remainingChanged();
    if (share && remaining() > milliseconds::zero())
        m_countdown.start();
    else
        m_countdown.stop();
    emit countingChanged();
}

QString HostSessionScreenState::shareUrl() const
{
    return m_share ? m_share->session().shareUrl().toString(QUrl::FullyEncoded) : QString();
}

QString HostSessionScreenState::displayName() const
{
    return m_share ? m_share->session().selection().displayName() : QString();
}

bool HostSessionScreenState::passwordRequired() const
{
    return m_share && m_share->session().passwordProtected();
}

milliseconds HostSessionScreenState::remaining() const
{
    if (!m_share)
        return milliseconds::zero();
    const qint64 left = QDateTime::currentDateTime().msecsTo(m_share->session().expiresAt());
    return milliseconds(std::max<qint64>(left, 0));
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
    const QUrl url(shareUrl());
    bool opened = false;
    if (browser)
        opened = co_await browser->open(url);
    if (!opened && self)
        emit notice(QString::fromLatin1(openFailedText), noticeMs);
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
    if (!m_share)
        co_return;
    QPointer<HostSessionScreenState> self(this);
    // Held here, so the server outlives a screen that goes away while it stops.
    std::shared_ptr<LanShareServer> server = m_share->server();
    co_await server->stop();
    if (self)
        emit returnToFirstScreen();
}
