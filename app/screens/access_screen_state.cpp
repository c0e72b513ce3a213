/*
 * Takes the link and password a guest enters and either opens a LAN share in the browser or joins
 * an Internet session. A tapped connect and a scanned code both end in runConnect, which picks the
 * path by mode. Each path parses the link first and stops with a URL error when that fails. The
 * Internet path also raises the connecting flag, which turns away further attempts while a join is
 * pending. Since the screen can be destroyed during an await, both paths check a QPointer before
 * they touch members again.
 */
#include "screens/access_screen_state.h"

#include "domain/errors.h"
#include "domain/internet_join_token.h"
#include "domain/share_link.h"
#include "platform/browser/browser_launcher.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_session_starter.h"

#include <QPointer>
#include <QQmlEngine>
#include <stdexcept>

namespace {

const char invalidLanLinkText[] = "Enter or scan a valid Tavilo Share URL.";
const char unreachableText[] = "Unable to reach the host at this URL.";
const char invalidInternetLinkText[] = "Enter or scan a valid Tavilo Share Internet link.";
const char stateErrorPrefix[] = "Bad state: ";

// Password errors show under the password field without the prefix of the join's refusals.
QString withoutFirstStatePrefix(QString text)
{
    const QLatin1String prefix(stateErrorPrefix);
    // Only the first occurrence goes: in "Bad state: Wrong password" it is found at 0, its 11
    // characters are cut, and "Wrong password" remains.
    const qsizetype at = text.indexOf(prefix);
    if (at >= 0)
        text.remove(at, prefix.size());
    return text;
}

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
    setPasswordError(QString());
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

void AccessScreenState::setPasswordError(const QString &error)
{
    if (error == m_passwordError)
        return;
    m_passwordError = error;
    emit passwordErrorChanged();
}

void AccessScreenState::setConnecting(bool connecting)
{
    if (connecting == m_connecting)
        return;
    m_connecting = connecting;
    emit connectingChanged();
    emit canConnectChanged();
}

// The mode is not changed, so the code is parsed as whichever kind of link the current mode
// expects. During a pending join the link is still replaced, but no second join starts.
void AccessScreenState::acceptScannedCode(const QString &code)
{
    setUrl(code);
    runConnect();
}

QCoro::Task<> AccessScreenState::runConnect()
{
    if (m_connecting)
        co_return;
    if (m_mode == ShareMode::Lan)
        co_await connectLan();
    else
        co_await connectInternet();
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
    // Preset to a failure so that a null browser takes the same branch as a failed open. The text
    // is only tested here; the user sees unreachableText in both cases.
    std::optional<QString> failure = QStringLiteral("No browser is available.");
    if (browser)
        failure = co_await browser->open(link->uri());
    if (failure && self)
        setUrlError(QString::fromLatin1(unreachableText));
}

QCoro::Task<> AccessScreenState::connectInternet()
{
    const std::optional<InternetJoinToken> token = InternetJoinToken::tryParse(m_url);
    if (!token) {
        setUrlError(QString::fromLatin1(invalidInternetLinkText));
        co_return;
    }
    setUrlError(QString());
    setPasswordError(QString());
    setConnecting(true);
    QPointer<AccessScreenState> self(this);
    InternetSessionStarter *sessions = m_services.internetSessions;
    std::unique_ptr<InternetPeerSession> session;
    QString failure;
    try {
        if (!sessions)
            throw std::runtime_error("Internet sharing is not available.");
        session = co_await sessions->join(*token, m_password);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (session) {
        // The screen went away during the join, so nobody is left to adopt the session and it is
        // closed here.
        if (!self) {
            co_await session->close();
            co_return;
        }
        // The session screen adopts the session; until then this screen holds it.
        session->setParent(this);
        // Keeps the QML engine from deleting the session once QML sees it. The release() below
        // then leaves the QObject parent as its owner.
        QQmlEngine::setObjectOwnership(session.get(), QQmlEngine::CppOwnership);
        emit internetSessionJoined(session.release());
        co_return;
    }
    if (!self)
        co_return;
    // The error's wording picks the field, in any letter case: "Wrong password" goes under the
    // password, "Internet sharing is not available." under the URL.
    if (failure.toLower().contains(QLatin1String("password"))) {
        setUrlError(QString());
        setPasswordError(withoutFirstStatePrefix(failure));
    } else {
        setUrlError(failure);
        setPasswordError(QString());
    }
    setConnecting(false);
}
