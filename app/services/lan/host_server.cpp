#include "services/lan/host_server.h"

#include "domain/errors.h"
#include "domain/path_rules.h"
#include "domain/secure_token.h"
#include "platform/http/http_server.h"
#include "platform/http/usable_cpus.h"
#include "services/lan/host_server_access.h"
#include "services/lan/host_server_address.h"
#include "services/lan/host_server_router.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <qcoro/qcorosignal.h>

namespace {

constexpr int accessTokenBytes = 32;
// Longer lifetimes are waited for in steps, since a timer's interval is an int of ms.
constexpr qint64 maxTimerStepMsecs = 24 * 60 * 60 * 1000;
// The server answers on every IPv4 interface, so guests on the local network reach it.
const char *const wildcardAddress = "0.0.0.0";
// Enough for a browser's parallel downloads, and far below the server's total, so that one
// guest cannot lock the others out.
constexpr std::size_t maxConnectionsPerGuest = 32;
// Requests answered at once while others wait on a hung file system.
constexpr std::size_t maxHandlerThreads = 16;
// Downloads sent at once while others wait on a hung file system.
constexpr std::size_t maxFileThreads = 32;
// Requests of one guest that may wait on the file system at once: one guest's hung requests
// leave the other handler threads to the others.
constexpr std::size_t maxHandlersPerGuest = 4;
// The most connections the server holds, descriptors permitting.
constexpr std::size_t maxConnections = 512;
// A connection holds its socket and, while it downloads, the file.
constexpr std::size_t descriptorsPerConnection = 2;
// Descriptors kept for everything else: the program's own, the shared folder, and the
// folders and files the handler threads open while they work.
constexpr std::size_t reservedDescriptors = 64 + 2 * maxHandlerThreads;
constexpr std::size_t minConnections = 8;

// Allocations from this size on are mapped on their own and given back when freed. Listing a
// large folder allocates tens of MB on whichever handler thread runs it; left to the
// allocator's usual rule, every thread's own arena would keep its last listing's worth.
constexpr int ownMappingBytes = 1024 * 1024;

void giveBackLargeAllocations()
{
    static const bool set = mallopt(M_MMAP_THRESHOLD, ownMappingBytes) == 1;
    (void)set;
}

std::size_t connectionsFor(std::size_t openFileLimit)
{
    const std::size_t spare
        = openFileLimit > reservedDescriptors ? openFileLimit - reservedDescriptors : 0;
    return std::clamp(spare / descriptorsPerConnection, minConnections, maxConnections);
}

// Counts refused unlock attempts on the server's threads and tells the handle, on its own
// thread, that the count changed; one report is pending at a time.
class RefusalReport
{
public:
    void attach(QObject *receiver, std::function<void()> changed)
    {
        std::lock_guard lock(m_mutex);
        m_receiver = receiver;
        m_changed = std::move(changed);
    }
    void detach() { attach(nullptr, {}); }
    int count() const { return m_count; }

    void add()
    {
        ++m_count;
        if (m_pending.exchange(true))
            return;
        std::lock_guard lock(m_mutex);
        if (m_receiver)
            QMetaObject::invokeMethod(
                m_receiver,
                [this, changed = m_changed] {
                    m_pending = false;
                    changed();
                },
                Qt::QueuedConnection);
    }

private:
    std::atomic<int> m_count = 0;
    std::atomic<bool> m_pending = false;
    std::mutex m_mutex;
    QObject *m_receiver = nullptr;
    std::function<void()> m_changed;
};

class NativeHostServerHandle final : public HostServerHandle
{
public:
    NativeHostServerHandle(std::unique_ptr<HttpServer> server,
        std::shared_ptr<std::atomic<bool>> active, std::shared_ptr<RefusalReport> refusals,
        ShareSession session)
        : m_server(std::move(server))
        , m_active(std::move(active))
        , m_refusals(std::move(refusals))
        , m_session(std::move(session))
        , m_expiresAtMsecs(m_session.expiresAt().toMSecsSinceEpoch())
    {
        m_expiryTimer.setSingleShot(true);
        m_expiryTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_expiryTimer, &QTimer::timeout, this, &NativeHostServerHandle::checkExpiry);
        m_refusals->attach(this, [this] { emit refusedLoginAttemptsChanged(); });
        checkExpiry();
    }

    ~NativeHostServerHandle() override
    {
        m_refusals->detach();
        m_active->store(false);
        // Waits for the I/O thread, so nothing it queued can reach this object afterwards.
        m_server.reset();
    }

    const ShareSession &session() const override { return m_session; }
    int refusedLoginAttempts() const override { return m_refusals->count(); }

    QCoro::Task<> stop() override
    {
        beginStop();
        if (m_state == State::Closed)
            co_return;
        co_await qCoro(static_cast<HostServerHandle *>(this), &HostServerHandle::stopped);
    }

private:
    enum class State { Serving, Closing, Closed };

    void checkExpiry()
    {
        const qint64 remaining = m_expiresAtMsecs - QDateTime::currentMSecsSinceEpoch();
        if (remaining <= 0)
            beginStop();
        else
            m_expiryTimer.start(int(std::min(remaining, maxTimerStepMsecs)));
    }

    void beginStop()
    {
        if (m_state != State::Serving)
            return;
        m_state = State::Closing;
        m_active->store(false);
        m_expiryTimer.stop();
        m_server->close([this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_state = State::Closed;
                    emit stopped();
                },
                Qt::QueuedConnection);
        });
    }

    std::unique_ptr<HttpServer> m_server;
    const std::shared_ptr<std::atomic<bool>> m_active;
    const std::shared_ptr<RefusalReport> m_refusals;
    const ShareSession m_session;
    const qint64 m_expiresAtMsecs;
    QTimer m_expiryTimer;
    State m_state = State::Serving;
};

} // namespace

HostShare resolveHostShare(const ShareSession &session)
{
    const ShareSelection &selection = session.selection();
    HostShare share;
    share.sessionId = session.id();
    share.displayName = selection.displayName();
    share.expiresAtMsecs = session.expiresAt().toMSecsSinceEpoch();

    if (selection.kind() == ShareSelectionKind::Folder) {
        if (selection.folderPath().isEmpty())
            throw UnsupportedOperationError(
                QStringLiteral("This folder reference cannot be hosted natively."));
        const QFileInfo folder(selection.folderPath());
        const QString resolved = folder.isDir() ? folder.canonicalFilePath() : QString();
        if (resolved.isEmpty())
            throw FileSystemError(QStringLiteral("The selected folder is no longer available."),
                selection.folderPath());
        share.root = std::make_shared<ShareRoot>(resolved);
        return share;
    }

    const QStringList paths = selection.filePaths();
    if (paths.isEmpty())
        throw UnsupportedOperationError(
            QStringLiteral("These file references cannot be hosted natively."));
    // Names are matched exactly, as the router looks them up.
    UniqueNames names(Qt::CaseSensitive);
    for (const QString &path : paths) {
        const QFileInfo file(path);
        const QString resolved = file.isFile() ? file.canonicalFilePath() : QString();
        if (resolved.isEmpty())
            continue;
        share.files.push_back({names.claim(pathBasename(resolved)), resolved});
    }
    if (share.files.empty())
        throw FileSystemError(
            QStringLiteral("The selected files are no longer available."), QString());
    return share;
}

std::unique_ptr<HostServerHandle> startHostServerNow(const ShareSession &session,
    const std::optional<QString> &password, const std::optional<QString> &bindAddress,
    std::uint16_t port)
{
    auto share = std::make_shared<HostShare>(resolveHostShare(session));
    if (password && !password->isEmpty())
        share->passwordDigest = passwordDigestFor(session.id(), *password);
    share->accessToken = secureToken(accessTokenBytes);
    auto refusals = std::make_shared<RefusalReport>();
    share->onLoginRefused = [refusals] { refusals->add(); };
    auto active = std::make_shared<std::atomic<bool>>(true);

    HttpServer::Options options;
    options.address = bindAddress ? bindAddress->toStdString() : wildcardAddress;
    options.port = port;
    options.limits.maxBodyBytes = loginBodyLimitBytes;
    giveBackLargeAllocations();
    options.limits.maxConnections = connectionsFor(raiseOpenFileLimit());
    options.limits.maxConnectionsPerClient = maxConnectionsPerGuest;
    // Listing a large or hung folder must hold up only its own request.
    options.ioThreads = usableCpuCount();
    options.handlerThreads = options.ioThreads;
    options.maxHandlerThreads = maxHandlerThreads;
    options.limits.maxHandlersPerClient = maxHandlersPerGuest;
    options.fileThreads = options.ioThreads;
    options.maxFileThreads = maxFileThreads;
    options.errorResponder = hostErrorResponse;
    std::shared_ptr<const HostShare> served = std::move(share);
    options.immediateHandler = [served, active](const HttpRequest &request) {
        return routeHostRequestAtOnce(
            *served, request, active->load(), QDateTime::currentMSecsSinceEpoch());
    };
    auto server = std::make_unique<HttpServer>(
        std::move(options), [served, active](const HttpRequest &request) {
            return routeHostRequest(
                *served, request, active->load(), QDateTime::currentMSecsSinceEpoch());
        });

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(bindAddress ? *bindAddress : bestLanAddress(lanInterfaceAddresses()));
    url.setPort(server->port());
    url.setPath(QStringLiteral("/s/") + session.id());
    return std::make_unique<NativeHostServerHandle>(
        std::move(server), std::move(active), std::move(refusals), session.withShareUrl(url));
}

QCoro::Task<std::unique_ptr<HostServerHandle>> startHostServer(
    ShareSession session, std::optional<QString> password, std::optional<QString> bindAddress)
{
    co_return startHostServerNow(session, password, bindAddress);
}
