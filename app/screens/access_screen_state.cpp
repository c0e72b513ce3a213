#include "screens/access_screen_state.h"

#include "domain/share_link.h"
#include "platform/browser/browser_launcher.h"

#include <QPointer>

namespace {

const char invalidLanLinkText[] = "Enter or scan a valid Tavilo Share URL.";
const char unreachableText[] = "Unable to reach the host at this URL.";

} // namespace

AccessScreenState::AccessScreenState(QObject *parent)
    : AccessScreenState(SharingServices::current(), parent)
{
}

AccessScreenState::AccessScreenState(const SharingServices &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
{
}

void AccessScreenState::setMode(ShareMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
    emit canConnectChanged();
}

void AccessScreenState::setUrl(const QString &url)
{
    if (url == m_url)
        return;
    m_url = url;
    emit urlChanged();
}

void AccessScreenState::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit passwordChanged();
    if (!m_passwordError.isEmpty()) {
        m_passwordError.clear();
        emit passwordErrorChanged();
    }
}

void AccessScreenState::setPasswordHidden(bool hidden)
{
    if (hidden == m_passwordHidden)
        return;
    m_passwordHidden = hidden;
    emit passwordHiddenChanged();
}

void AccessScreenState::setUrlError(const QString &error)
{
    if (error == m_urlError)
        return;
    m_urlError = error;
    emit urlErrorChanged();
}

void AccessScreenState::acceptScannedCode(const QString &code)
{
    setUrl(code);
    runConnect();
}

QCoro::Task<> AccessScreenState::runConnect()
{
    if (m_mode == ShareMode::Lan)
        co_await connectLan();
}

QCoro::Task<> AccessScreenState::connectLan()
{
    const std::optional<ShareLink> link = ShareLink::tryParse(m_url);
    if (!link) {
        setUrlError(QString::fromLatin1(invalidLanLinkText));
        co_return;
    }
    setUrlError(QString());
    QPointer<AccessScreenState> self(this);
    BrowserLauncher *browser = m_services.browser;
    bool opened = false;
    if (browser)
        opened = co_await browser->open(link->uri());
    if (!opened && self)
        setUrlError(QString::fromLatin1(unreachableText));
}
