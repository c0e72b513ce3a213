/*
 * Gathers what a host wants to share, for how long and under which password, then starts the share
 * over LAN or the Internet. The setters of the inputs feed updateCanStart, which keeps one cached
 * answer to whether a start is possible. Picking files or a folder runs through runPick, and
 * starting runs through runStart, which branches by mode. A started share is parented to this
 * screen and announced by a signal, so that the next screen can take it over by reparenting it.
 * Each coroutine checks after its await whether this screen still exists, and a share that started
 * too late is shut down on the spot.
 */
#include "screens/host_setup_screen_state.h"

#include "domain/errors.h"
#include "domain/share_session.h"
#include "platform/settings/app_settings.h"
#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_session_starter.h"
#include "services/lan/lan_share_starter.h"

#include <QQmlEngine>
#include <array>
#include <stdexcept>

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The label is more than display text: it is also what the settings remember and what
// durationValue looks up. A reworded label therefore no longer matches a remembered one, and the
// choice falls back to "1 hour".
struct Lifetime
{
    const char *label;
    seconds duration;
};

// In the order the list shows them.
constexpr std::array lifetimes {
    Lifetime {"15 minutes", minutes(15)},
    Lifetime {"30 minutes", minutes(30)},
    Lifetime {"1 hour", hours(1)},
    Lifetime {"6 hours", hours(6)},
    Lifetime {"24 hours", hours(24)},
};
constexpr char initialLifetime[] = "1 hour";
// Must stay equal to the duration listed for initialLifetime, because durationValue skips the
// entry with this duration and returns this constant instead.
constexpr seconds fallbackLifetime = hours(1);

// The lifetime chosen last time, when it is still one of the list.
QString startingLifetime()
{
    const QString remembered = appsettings::lifetimeLabel();
    for (const Lifetime &lifetime : lifetimes) {
        if (remembered == QLatin1String(lifetime.label))
            return remembered;
    }
    return QString::fromLatin1(initialLifetime);
}

const char folderFailureText[] = "Folder access was cancelled or is unsupported by this browser.";
const char lanFailureTitle[] = "Unable to start hosting";
const char internetFailureTitle[] = "Unable to create Internet share";

} // namespace

HostSetupScreenState::HostSetupScreenState(QObject *parent)
    : HostSetupScreenState(SharingServices::current(), parent)
{
}

HostSetupScreenState::HostSetupScreenState(const SharingServices &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_lifetimeLabel(startingLifetime())
{
}

HostSetupScreenState::~HostSetupScreenState()
{
    // The session screen takes the share by becoming its parent; one still parented here was
    // never taken.
    if (m_startedLanServer && m_startedLanServer->parent() == this) {
        // With the parent cleared, the QObject destructor does not delete a server that the shared
        // pointer owns.
        m_startedLanServer->setParent(nullptr);
        stopDetached(std::move(m_startedLanServer));
    }
}

void HostSetupScreenState::setMode(ShareMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
    updateCanStart();
}

QString HostSetupScreenState::selectionName() const
{
    return m_selection ? m_selection->displayName() : QString();
}

bool HostSetupScreenState::selectionIsFolder() const
{
    return m_selection && m_selection->kind() == ShareSelectionKind::Folder;
}

QStringList HostSetupScreenState::lifetimeLabels()
{
    QStringList labels;
    for (const Lifetime &lifetime : lifetimes)
        labels.append(QString::fromLatin1(lifetime.label));
    return labels;
}

// The label is not checked against the list. An unknown one is stored and remembered too, but
// durationValue treats it as one hour and the next screen starts with "1 hour".
void HostSetupScreenState::setLifetimeLabel(const QString &label)
{
    // A choice of nothing leaves the lifetime as it was.
    if (label.isEmpty() || label == m_lifetimeLabel)
        return;
    m_lifetimeLabel = label;
    appsettings::setLifetimeLabel(label);
    emit lifetimeLabelChanged();
}

void HostSetupScreenState::setPasswordProtected(bool on)
{
    if (on == m_passwordProtected)
        return;
    m_passwordProtected = on;
    emit passwordProtectedChanged();
    updateCanStart();
}

void HostSetupScreenState::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit passwordChanged();
    updateCanStart();
}

void HostSetupScreenState::setPasswordHidden(bool hidden)
{
    if (hidden == m_passwordHidden)
        return;
    m_passwordHidden = hidden;
    emit passwordHiddenChanged();
}

bool HostSetupScreenState::canStart() const
{
    return m_canStart;
}

// "6 hours" matches its entry and gives 21600 s. "1 hour" is passed over in the loop and reaches
// the fallback, which is the same 3600 s.
std::chrono::seconds HostSetupScreenState::durationValue() const
{
    for (const Lifetime &lifetime : lifetimes) {
        if (lifetime.duration != fallbackLifetime && m_lifetimeLabel == lifetime.label)
            return lifetime.duration;
    }
    return fallbackLifetime;
}

// Has to run after every change to the selection, the starting flag, the password switch or the
// password, since canStart returns only the cached value. A password of blanks alone counts as
// missing. Trimming serves this test only: " ab " is passed on with its spaces.
void HostSetupScreenState::updateCanStart()
{
    const bool canStart
        = m_selection && !m_starting && (!m_passwordProtected || !m_password.trimmed().isEmpty());
    if (canStart == m_canStart)
        return;
    m_canStart = canStart;
    emit canStartChanged();
}

void HostSetupScreenState::setPicking(bool picking)
{
    if (picking == m_picking)
        return;
    m_picking = picking;
    emit pickingChanged();
}

void HostSetupScreenState::setStarting(bool starting)
{
    if (starting == m_starting)
        return;
    m_starting = starting;
    emit startingChanged();
    updateCanStart();
}

void HostSetupScreenState::setSelection(ShareSelection selection)
{
    m_selection = std::move(selection);
    emit selectionChanged();
    updateCanStart();
}

// Whatever goes wrong while picking a folder, the user sees the same fixed text; picking files
// shows the error's own text.
QCoro::Task<> HostSetupScreenState::runSelectFolder()
{
    return runPick(&FolderPickerService::pickOriginalFolder, QString::fromLatin1(folderFailureText),
        folderFailureNoticeMs);
}

QCoro::Task<> HostSetupScreenState::runSelectFiles()
{
    return runPick(&FolderPickerService::pickOriginalFiles, std::nullopt, defaultNoticeMs);
}

QCoro::Task<> HostSetupScreenState::runPick(
    Pick pick, std::optional<QString> fixedFailureText, int failureMs)
{
    // One dialog at a time: a second pick, of files or of a folder, ends here while the first is
    // open.
    if (m_picking)
        co_return;
    QPointer<HostSetupScreenState> self(this);
    FolderPickerService *picker = m_services.folderPicker;
    setPicking(true);
    // Both stay empty when the picker returns nothing without throwing. The earlier selection is
    // then kept and no notice appears.
    std::optional<ShareSelection> picked;
    std::optional<QString> failure;
    try {
        // Thrown inside the try so that a missing picker is reported the same way as a picker that
        // failed.
        if (!picker)
            throw std::runtime_error("File dialogs are not available.");
        picked = co_await (picker->*pick)();
    } catch (...) {
        failure = fixedFailureText ? *fixedFailureText : errorText(std::current_exception());
    }
    if (!self)
        co_return;
    if (picked)
        setSelection(std::move(*picked));
    if (failure)
        emit notice(*failure, failureMs);
    setPicking(false);
}

QCoro::Task<> HostSetupScreenState::runStart()
{
    // QML can call start() whatever the button shows, so the condition is tested again. The start
    // methods rely on it when they dereference m_selection.
    if (!m_selection || !m_canStart)
        co_return;
    // Stays unset while protection is off, even if the field still holds text from before.
    std::optional<QString> password;
    if (m_passwordProtected)
        password = m_password;
    if (m_mode == ShareMode::Lan)
        co_await startLan(durationValue(), std::move(password));
    else
        co_await startInternet(durationValue(), std::move(password));
}

QCoro::Task<> HostSetupScreenState::startInternet(
    std::chrono::seconds lifetime, std::optional<QString> password)
{
    QPointer<HostSetupScreenState> self(this);
    InternetSessionStarter *sessions = m_services.internetSessions;
    // A copy in the coroutine's frame, because its display name is needed after the await, when
    // the member may hold another selection.
    const ShareSelection selection = *m_selection;
    // Also makes canStart false, so a second start is turned away while this one runs. Only a
    // failure lowers the flag again; after a success this screen stays unable to start.
    setStarting(true);
    std::unique_ptr<InternetPeerSession> session;
    QString failure;
    try {
        if (!sessions)
            throw std::runtime_error("Internet sharing is not available.");
        session = co_await sessions->host(lifetime, selection, std::move(password));
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!session) {
        if (!self)
            co_return;
        setStarting(false);
        emit startFailed(QString::fromLatin1(internetFailureTitle), failure);
        co_return;
    }
    // The session was published after the screen had gone. No receiver will adopt it, so it is
    // closed here.
    if (!self) {
        co_await session->close();
        co_return;
    }
    // The session screen adopts the session; until then this screen holds it.
    session->setParent(this);
    QQmlEngine::setObjectOwnership(session.get(), QQmlEngine::CppOwnership);
    emit internetShareStarted(session.release(), selection.displayName());
}

QCoro::Task<> HostSetupScreenState::startLan(
    std::chrono::seconds lifetime, std::optional<QString> password)
{
    QPointer<HostSetupScreenState> self(this);
    LanShareStarter *starter = m_services.lanShareStarter;
    setStarting(true);
    // m_passwordProtected still agrees with the password argument, since nothing has been awaited
    // since runStart read them both.
    ShareSession session = ShareSession::create(lifetime, m_passwordProtected, *m_selection);
    std::shared_ptr<HostServerHandle> server;
    QString failure;
    try {
        if (!starter)
            throw std::runtime_error("LAN sharing is not available.");
        server = co_await starter->start(session, std::move(password));
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!server) {
        if (!self)
            co_return;
        setStarting(false);
        emit startFailed(QString::fromLatin1(lanFailureTitle), failure);
        co_return;
    }
    if (!self) {
        co_await server->stop();
        co_return;
    }
    QQmlEngine::setObjectOwnership(server.get(), QQmlEngine::CppOwnership);
    // Parenthood marks the share as not yet taken. The session screen's setServer replaces this
    // parent, and the destructor here compares it to decide whether to stop the server.
    server->setParent(this);
    // Stored before the signal, which carries only a raw pointer: the receiver needs a living
    // shared owner to obtain its own share from it.
    m_startedLanServer = std::move(server);
    emit lanShareStarted(m_startedLanServer.get());
}
