#include "dev_backend.h"

#include "dev_access_rules.h"
#include "dev_database.h"
#include "dev_id_token.h"
#include "dev_join_page.h"
#include "domain/secure_token.h"
#include "platform/firebase/firebase_json_tree.h"
#include "platform/firebase/firebase_push_id.h"
#include "platform/http/http_server.h"
#include "services/lan/host_server_address.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Sixteen times the largest record: room for the protocol tests' writes, while a body that
// would only be refused costs little to read and parse.
constexpr std::size_t maxRequestBody = 1024 * 1024;
// A session record as stored, in bytes of JSON: far below the 4 MiB a listener's stream may
// queue, so a record's whole value always reaches its listeners.
constexpr qsizetype maxRecordBytes = 64 * 1024;
// Records one user may hold at once: a host has one per share it runs, and records of shares
// that ended without their host are removed when they expire.
constexpr qsizetype maxRecordsPerUser = 16;
// Each application holds a few streams per share; a user with more is flooding.
constexpr qsizetype maxStreamsPerUser = 32;
// Connections one client address may hold: an application's HTTP stack opens up to six, and
// several machines may share an address behind a NAT.
constexpr std::size_t maxConnectionsPerClient = 64;
// Anonymous sign-ups one client address may make per hour, the real service's figure.
constexpr int signUpsPerHour = 100;
constexpr auto signUpWindow = std::chrono::hours(1);
// Handlers parse and check requests on these threads, outside the backend's lock.
constexpr std::size_t handlerThreads = 2;
constexpr std::size_t maxHandlerThreads = 8;
// How often expired session records are removed, and how long after their expiry: a guest who
// arrives just late is told that the share expired rather than that there is none.
constexpr auto recordSweepInterval = 1s;
constexpr auto expiredRecordGrace = 5min;
const QStringList sessionsPath {QStringLiteral("sessions")};
constexpr int refreshTokenBytes = 32;
constexpr int userIdBytes = 21;
constexpr qsizetype userIdLength = 28;
// How often streams are checked for a due keep-alive or an expired token.
constexpr auto streamTick = 50ms;
constexpr auto ownerToken = "owner";
constexpr auto authRevokedText = "credential is no longer valid";

qint64 nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HttpResponse jsonResponse(int status, const QJsonValue &body)
{
    HttpResponse response;
    response.status = status;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.setHeader("Cache-Control", "no-cache");
    response.body = firebasejson::toJson(body).toStdString();
    return response;
}

// The Identity Toolkit error envelope.
HttpResponse authError(int status, const QString &message)
{
    return jsonResponse(status,
        QJsonObject {{"error",
            QJsonObject {{"code", status}, {"message", message},
                {"errors",
                    QJsonArray {QJsonObject {
                        {"message", message}, {"reason", "invalid"}, {"domain", "global"}}}}}}});
}

struct Caller
{
    bool admin = false;
    QString uid;
    qint64 expiresAtMilliseconds = std::numeric_limits<qint64>::max();
};

struct Request
{
    QString method;
    QStringList pathSegments;
    QUrlQuery query;
    QString rawQuery;
    bool isDatabase = false;
};

std::optional<Request> parseTarget(const HttpRequest &request)
{
    const QUrl url(QStringLiteral("http://localhost")
        + QString::fromUtf8(request.target.data(), qsizetype(request.target.size())));
    if (!url.isValid())
        return std::nullopt;
    Request parsed {};
    parsed.method = QString::fromStdString(request.method).toUpper();
    if (parsed.method == QLatin1String("POST"))
        if (const auto override = request.header("X-HTTP-Method-Override"))
            parsed.method
                = QString::fromUtf8(override->data(), qsizetype(override->size())).toUpper();
    QString path = url.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1String(".json"))) {
        parsed.isDatabase = true;
        path.chop(5);
    }
    for (const QString &segment : path.split(u'/', Qt::SkipEmptyParts))
        parsed.pathSegments.append(QUrl::fromPercentEncoding(segment.toUtf8()));
    parsed.rawQuery = url.query(QUrl::FullyEncoded);
    parsed.query = QUrlQuery(url);
    return parsed;
}

QString headerText(const HttpRequest &request, std::string_view name)
{
    const auto value = request.header(name);
    return value ? QString::fromUtf8(value->data(), qsizetype(value->size())) : QString();
}

// One open event stream: its watched location and where its events go.
struct EventStream
{
    QString ns;
    QStringList path;
    Caller caller;
    std::shared_ptr<HttpResponseStream> out;
    std::atomic<bool> closed = false;
    qint64 lastWrite = 0;
    int dataEvents = 0;
};

} // namespace

struct DevBackend::Impl
{
    explicit Impl(DevBackendOptions opts)
        : options(std::move(opts))
    {
    }

    // Both servers' I/O threads and the ticker share the state below under this lock.
    mutable std::mutex mutex;
    DevBackendOptions options;
    const IdTokenSigner tokens;
    DevDatabase database;
    std::map<QString, QString> uidByRefreshToken;
    std::set<QString> users;
    // The sign-ups of each client address in the current window, and when that window began.
    std::map<std::string, std::pair<qint64, int>> signUpsByAddress;
    std::vector<std::shared_ptr<EventStream>> streams;
    // Every stream a user opened, started or not, until it is gone.
    std::multimap<QString, std::weak_ptr<EventStream>> streamsByUser;
    qint64 lastSweep = 0;
    // Push ids need no tree, so they are drawn outside the main lock.
    std::mutex pushIdMutex;
    PushIdGenerator pushIds;
    int streamsOnFirst = 0;
    int streamsOnSecond = 0;

    // Set before start, read-only afterwards.
    std::vector<DevBackendRoute> routes;
    std::vector<DevBackendResponseFilter> filters;

    std::unique_ptr<HttpServer> first;
    std::unique_ptr<HttpServer> second;
    // Set before the first port serves, read by its handlers afterwards.
    unsigned short secondPortNumber = 0;
    std::thread ticker;
    std::condition_variable tickerWake;
    bool stopping = false;

    HttpResponse handle(const HttpRequest &request, bool onSecond);
    HttpResponse handleBuiltIn(const HttpRequest &request, bool onSecond);
    HttpResponse handleAuth(const HttpRequest &request, const Request &parsed);
    HttpResponse handleDatabase(const HttpRequest &request, const Request &parsed);
    HttpResponse openStream(const HttpRequest &request, const Request &parsed, bool onSecond);
    DatabaseChange changeOf(const HttpRequest &request, const Request &parsed, qint64 now);
    Caller authorize(const HttpRequest &request, const Request &parsed) const;
    DevBackendOptions currentOptions() const
    {
        std::lock_guard lock(mutex);
        return options;
    }
    bool isUser(const QString &uid) const
    {
        std::lock_guard lock(mutex);
        return users.contains(uid);
    }
    void checkRead(const Caller &caller, const QStringList &path) const;
    DatabaseWrite apply(
        const Caller &caller, const QString &ns, const DatabaseChange &change, qint64 now);
    void checkWrite(const Caller &caller, const QString &ns,
        const std::vector<ChangedLocation> &locations, qint64 now) const;
    qsizetype recordsOf(const QString &ns, const QString &uid) const;
    qsizetype openStreamsOf(const QString &uid);
    std::string clientAddressOf(const HttpRequest &request) const;
    bool maySignUp(const std::string &clientAddress, qint64 now);
    void sweepExpiredRecords(qint64 now);
    QJsonObject issueTokens(const QString &uid, const QString &refreshToken, bool snakeCase);
    void publish(const QString &ns, const DatabaseWrite &write, const QJsonValue &before);
    void send(EventStream &stream, const QString &event, const QByteArray &data);
    void tick();
};

Caller DevBackend::Impl::authorize(const HttpRequest &request, const Request &parsed) const
{
    QString token = parsed.query.queryItemValue("auth", QUrl::FullyDecoded);
    const QString header = headerText(request, "Authorization");
    if (token.isEmpty() && header.startsWith(QLatin1String("Bearer ")))
        token = header.mid(7).trimmed();
    // The emulators' administrator credential, for tests only: whoever reaches the port, a
    // reverse proxy's clients included, would otherwise own every session.
    if (currentOptions().acceptOwnerToken
        && token.compare(QLatin1String(ownerToken), Qt::CaseInsensitive) == 0)
        return Caller {true, QString(), std::numeric_limits<qint64>::max()};
    // The signature is checked outside the lock; the signer's key never changes.
    const auto claims = tokens.verify(token);
    if (!claims || !isUser(claims->uid))
        throw DevBackendError(401, QStringLiteral("Permission denied"));
    if (claims->expiresAtMilliseconds <= nowMilliseconds())
        throw DevBackendError(401, QStringLiteral("Auth token is expired"));
    return Caller {false, claims->uid, claims->expiresAtMilliseconds};
}

void DevBackend::Impl::checkRead(const Caller &caller, const QStringList &path) const
{
    if (!caller.admin && currentOptions().enforceAccessRules && !devaccess::mayRead(path))
        throw DevBackendError(401, QStringLiteral("Permission denied"));
}

// Checked record by record before anything is stored, as the database checks a multi-location
// update: every member against the rules, then the record's size and its host's quota.
void DevBackend::Impl::checkWrite(const Caller &caller, const QString &ns,
    const std::vector<ChangedLocation> &locations, qint64 now) const
{
    const auto refused = [] { return DevBackendError(401, QStringLiteral("Permission denied")); };
    for (const ChangedLocation &location : locations) {
        QJsonValue before;
        QJsonValue after;
        firebasejson::setAt(before, location.path, location.before);
        firebasejson::setAt(after, location.path, location.after);
        for (const QStringList &path : location.memberPaths)
            if (!devaccess::mayWrite(caller.uid, path, before, after))
                throw refused();
        if (!devaccess::isValidRecord(location.after, now))
            throw refused();
        if (location.after.isNull())
            continue;
        if (firebasejson::toJson(location.after).size() > maxRecordBytes)
            throw DevBackendError(400,
                QStringLiteral("Invalid data; a session record may hold at most %1 bytes.")
                    .arg(maxRecordBytes));
        if (location.before.isNull() && recordsOf(ns, caller.uid) >= maxRecordsPerUser)
            throw DevBackendError(429,
                QStringLiteral("A user may hold at most %1 session records.")
                    .arg(maxRecordsPerUser));
    }
}

qsizetype DevBackend::Impl::recordsOf(const QString &ns, const QString &uid) const
{
    const QJsonObject records = database.read(ns, sessionsPath).toObject();
    return std::count_if(records.begin(), records.end(), [&uid](const QJsonValueConstRef record) {
        return record.toObject().value(QLatin1String("hostUid")) == QJsonValue(uid);
    });
}

DatabaseWrite DevBackend::Impl::apply(
    const Caller &caller, const QString &ns, const DatabaseChange &change, qint64 now)
{
    const std::vector<DatabaseMember> resolved = database.resolve(ns, change, now);
    const std::vector<ChangedLocation> locations = database.changedLocations(ns, resolved);
    if (!caller.admin && options.enforceAccessRules)
        checkWrite(caller, ns, locations, now);
    const QJsonValue before = database.tree(ns);
    database.store(ns, locations);
    const DatabaseWrite write = DevDatabase::writeOf(change, resolved);
    publish(ns, write, before);
    return write;
}

QJsonObject DevBackend::Impl::issueTokens(
    const QString &uid, const QString &refreshToken, bool snakeCase)
{
    const qint64 issuedAt = nowMilliseconds();
    const qint64 announced = std::chrono::milliseconds(options.tokenLifetime).count();
    const qint64 lifetime = options.earlyExpiry ? options.earlyExpiry->count() : announced;
    const QString issuer = QStringLiteral("https://securetoken.google.com/") + options.projectId;
    const QJsonObject claims {
        {"provider_id", "anonymous"},
        {"auth_time", issuedAt / 1000},
        {"user_id", uid},
        {"sub", uid},
        {"firebase",
            QJsonObject {{"identities", QJsonObject {}}, {"sign_in_provider", "anonymous"}}},
        {"iat", issuedAt / 1000},
        {"exp", (issuedAt + lifetime) / 1000},
        {"exp_ms", issuedAt + lifetime},
        {"aud", options.projectId},
        {"iss", issuer},
    };
    const QString idToken = tokens.sign(claims);
    const QString expiresIn = QString::number(options.tokenLifetime.count());
    if (snakeCase)
        return QJsonObject {{"id_token", idToken}, {"access_token", idToken},
            {"expires_in", expiresIn}, {"refresh_token", refreshToken}, {"token_type", "Bearer"},
            {"user_id", uid}, {"project_id", options.projectId}};
    return QJsonObject {{"kind", "identitytoolkit#SignupNewUserResponse"}, {"localId", uid},
        {"idToken", idToken}, {"refreshToken", refreshToken}, {"expiresIn", expiresIn}};
}

HttpResponse DevBackend::Impl::handleAuth(const HttpRequest &request, const Request &parsed)
{
    if (parsed.query.queryItemValue("key").isEmpty())
        return authError(403, "The request is missing a valid API key.");
    const QByteArray body = QByteArray::fromStdString(request.body);
    const QString endpoint = parsed.pathSegments.join(u'/');
    if (endpoint == QLatin1String("identitytoolkit.googleapis.com/v1/accounts:signUp")) {
        const auto json = firebasejson::fromJson(body);
        if (!json || !json->isObject())
            return authError(400, "INVALID_ARGUMENT");
        std::lock_guard lock(mutex);
        if (options.refuseAnonymousSignUp)
            return authError(400, "ADMIN_ONLY_OPERATION");
        if (!maySignUp(clientAddressOf(request), nowMilliseconds()))
            return authError(400, "TOO_MANY_ATTEMPTS_TRY_LATER");
        const QString uid = secureToken(userIdBytes).left(userIdLength);
        const QString refreshToken = secureToken(refreshTokenBytes);
        users.insert(uid);
        uidByRefreshToken[refreshToken] = uid;
        return jsonResponse(200, issueTokens(uid, refreshToken, false));
    }
    if (endpoint == QLatin1String("securetoken.googleapis.com/v1/token")) {
        // The token endpoint takes a form or JSON, with snake_case or camelCase keys.
        QString grantType;
        QString refreshToken;
        if (headerText(request, "Content-Type").contains(QLatin1String("json"))) {
            const QJsonObject json = firebasejson::fromJson(body).value_or(QJsonValue()).toObject();
            grantType
                = json.value(json.contains("grant_type") ? "grant_type" : "grantType").toString();
            refreshToken
                = json.value(json.contains("refresh_token") ? "refresh_token" : "refreshToken")
                      .toString();
        } else {
            const QUrlQuery form(QString::fromUtf8(body));
            grantType = form.queryItemValue("grant_type", QUrl::FullyDecoded);
            refreshToken = form.queryItemValue("refresh_token", QUrl::FullyDecoded);
        }
        if (refreshToken.isEmpty())
            return authError(400, "MISSING_REFRESH_TOKEN");
        if (grantType != QLatin1String("refresh_token"))
            return authError(400, "INVALID_GRANT_TYPE");
        std::lock_guard lock(mutex);
        const auto user = uidByRefreshToken.find(refreshToken);
        if (user == uidByRefreshToken.end())
            return authError(400, "INVALID_REFRESH_TOKEN");
        return jsonResponse(200, issueTokens(user->second, refreshToken, true));
    }
    return authError(404, "Not Found");
}

// Everything that needs no tree (the body's JSON, keys, depth, the members of an update) is
// done before the lock is taken.
DatabaseChange DevBackend::Impl::changeOf(
    const HttpRequest &request, const Request &parsed, qint64 now)
{
    if (parsed.method == QLatin1String("DELETE"))
        return DevDatabase::put(parsed.pathSegments, QJsonValue::Null);
    const bool knownMethod = parsed.method == QLatin1String("PUT")
        || parsed.method == QLatin1String("PATCH") || parsed.method == QLatin1String("POST");
    if (!knownMethod)
        throw DevBackendError(405, QStringLiteral("Method not allowed."));
    const auto body = firebasejson::fromJson(QByteArray::fromStdString(request.body));
    if (!body)
        throw DevBackendError(
            400, QStringLiteral("Invalid data; couldn't parse JSON object, array, or value."));
    if (parsed.method == QLatin1String("PUT"))
        return DevDatabase::put(parsed.pathSegments, *body);
    if (parsed.method == QLatin1String("PATCH")) {
        if (!body->isObject())
            throw DevBackendError(400, QStringLiteral("Invalid data; an update needs an object."));
        return DevDatabase::patch(parsed.pathSegments, body->toObject());
    }
    std::lock_guard lock(pushIdMutex);
    return DevDatabase::put(parsed.pathSegments + QStringList {pushIds.next(now)}, *body);
}

HttpResponse DevBackend::Impl::handleDatabase(const HttpRequest &request, const Request &parsed)
{
    const QString ns = parsed.query.queryItemValue("ns", QUrl::FullyDecoded);
    if (ns.isEmpty())
        throw DevBackendError(400, QStringLiteral("Missing the database namespace (ns)."));
    DevDatabase::checkPath(parsed.pathSegments);
    const Caller caller = authorize(request, parsed);
    if (parsed.method == QLatin1String("GET")) {
        checkRead(caller, parsed.pathSegments);
        std::unique_lock lock(mutex);
        const QJsonValue value = database.read(ns, parsed.pathSegments);
        lock.unlock();
        return jsonResponse(200, value);
    }

    const qint64 now = nowMilliseconds();
    const DatabaseChange change = changeOf(request, parsed, now);
    std::unique_lock lock(mutex);
    QJsonValue answer = apply(caller, ns, change, now).data;
    lock.unlock();
    if (parsed.method == QLatin1String("POST"))
        answer = QJsonObject {{"name", change.path.last()}};
    if (parsed.query.queryItemValue("print") == QLatin1String("silent")) {
        HttpResponse response;
        response.status = 204;
        return response;
    }
    return jsonResponse(200, answer);
}

HttpResponse DevBackend::Impl::openStream(
    const HttpRequest &request, const Request &parsed, bool onSecond)
{
    const DevBackendOptions current = currentOptions();
    if (current.redirectStreams && !onSecond) {
        HttpResponse response;
        response.status = 307;
        // The client reached this machine by the name in Host; the second port is on it too.
        const QString host = QUrl(QStringLiteral("http://") + headerText(request, "Host")).host();
        std::string location = "http://" + host.toStdString() + ':'
            + std::to_string(secondPortNumber) + std::string(request.path());
        if (current.redirectKeepsQuery && !parsed.rawQuery.isEmpty())
            location += "?" + parsed.rawQuery.toStdString();
        response.setHeader("Location", location);
        return response;
    }
    const QString ns = parsed.query.queryItemValue("ns", QUrl::FullyDecoded);
    if (ns.isEmpty())
        throw DevBackendError(400, QStringLiteral("Missing the database namespace (ns)."));
    DevDatabase::checkPath(parsed.pathSegments);
    auto stream = std::make_shared<EventStream>();
    stream->ns = ns;
    stream->path = parsed.pathSegments;
    stream->caller = authorize(request, parsed);
    checkRead(stream->caller, stream->path);
    {
        std::lock_guard lock(mutex);
        if (!stream->caller.admin && openStreamsOf(stream->caller.uid) >= maxStreamsPerUser)
            throw DevBackendError(
                429, QStringLiteral("A user may hold at most %1 streams.").arg(maxStreamsPerUser));
        streamsByUser.emplace(stream->caller.uid, stream);
        ++(onSecond ? streamsOnSecond : streamsOnFirst);
    }

    HttpResponse response;
    response.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    response.setHeader("Cache-Control", "no-cache");
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.body = HttpStreamBody {[this, stream](std::shared_ptr<HttpResponseStream> out) {
        out->setOnClosed([weak = std::weak_ptr(stream)] {
            if (const auto closing = weak.lock())
                closing->closed = true;
        });
        std::lock_guard lock(mutex);
        stream->out = std::move(out);
        streams.push_back(stream);
        // Every stream starts with the whole current value.
        send(*stream, "put",
            firebasejson::toJson(
                QJsonObject {{"path", "/"}, {"data", database.read(stream->ns, stream->path)}}));
    }};
    return response;
}

HttpResponse DevBackend::Impl::handle(const HttpRequest &request, bool onSecond)
{
    std::optional<HttpResponse> response;
    for (const auto &route : routes) {
        if ((response = route(request)))
            break;
    }
    if (!response)
        response = handleBuiltIn(request, onSecond);
    for (const auto &filter : filters)
        filter(request, *response);
    return std::move(*response);
}

HttpResponse DevBackend::Impl::handleBuiltIn(const HttpRequest &request, bool onSecond)
{
    if (request.bodyTooLarge)
        return jsonResponse(413,
            QJsonObject {{"error",
                QStringLiteral("Request bodies may hold at most %1 bytes.").arg(maxRequestBody)}});
    const auto parsed = parseTarget(request);
    if (!parsed)
        return jsonResponse(400, QJsonObject {{"error", "Invalid request target."}});
    try {
        if (!parsed->isDatabase) {
            if (parsed->method == QLatin1String("POST"))
                return handleAuth(request, *parsed);
            if (parsed->pathSegments.isEmpty())
                return jsonResponse(
                    200, QJsonObject {{"authEmulator", QJsonObject {{"ready", true}}}});
            throw DevBackendError(404, QStringLiteral("Not found."));
        }
        const bool wantsStream = parsed->method == QLatin1String("GET")
            && headerText(request, "Accept").contains(QLatin1String("text/event-stream"));
        if (wantsStream)
            return openStream(request, *parsed, onSecond);
        return handleDatabase(request, *parsed);
    } catch (const DevBackendError &error) {
        return jsonResponse(error.status(), QJsonObject {{"error", error.text()}});
    }
}

qsizetype DevBackend::Impl::openStreamsOf(const QString &uid)
{
    qsizetype open = 0;
    auto [it, end] = streamsByUser.equal_range(uid);
    while (it != end) {
        const auto stream = it->second.lock();
        if (!stream || stream->closed) {
            it = streamsByUser.erase(it);
            continue;
        }
        ++open;
        ++it;
    }
    return open;
}

std::string DevBackend::Impl::clientAddressOf(const HttpRequest &request) const
{
    const auto forwarded = request.header("X-Forwarded-For");
    if (!forwarded || options.trustedProxy.isEmpty()
        || request.clientAddress != options.trustedProxy.toStdString())
        return request.clientAddress;
    // The proxy appends the address it saw; what comes before is the client's own say.
    const std::string_view list = *forwarded;
    const std::size_t comma = list.rfind(',');
    const std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    return QString::fromUtf8(last.data(), qsizetype(last.size())).trimmed().toStdString();
}

bool DevBackend::Impl::maySignUp(const std::string &clientAddress, qint64 now)
{
    const qint64 window = std::chrono::milliseconds(signUpWindow).count();
    std::erase_if(
        signUpsByAddress, [&](const auto &entry) { return now - entry.second.first >= window; });
    int &count = signUpsByAddress.try_emplace(clientAddress, now, 0).first->second.second;
    if (count >= signUpsPerHour)
        return false;
    ++count;
    return true;
}

void DevBackend::Impl::sweepExpiredRecords(qint64 now)
{
    const Caller sweeper {true, QString(), std::numeric_limits<qint64>::max()};
    const qint64 graceMilliseconds = std::chrono::milliseconds(expiredRecordGrace).count();
    std::vector<std::pair<QString, QString>> expired;
    for (const QString &ns : database.namespaces()) {
        const QJsonObject records = database.read(ns, sessionsPath).toObject();
        for (auto it = records.begin(); it != records.end(); ++it) {
            const QJsonValue expiresAt = it.value().toObject().value(QLatin1String("expiresAt"));
            if (expiresAt.isDouble()
                && expiresAt.toDouble() + double(graceMilliseconds) <= double(now))
                expired.emplace_back(ns, it.key());
        }
    }
    for (const auto &[ns, id] : expired)
        apply(
            sweeper, ns, DevDatabase::put(sessionsPath + QStringList {id}, QJsonValue::Null), now);
}

void DevBackend::Impl::send(EventStream &stream, const QString &event, const QByteArray &data)
{
    if (stream.closed || !stream.out)
        return;
    stream.out->write("event: " + event.toStdString() + "\ndata: " + data.toStdString() + "\n\n");
    stream.lastWrite = nowMilliseconds();
    const bool dataEvent = event == QLatin1String("put") || event == QLatin1String("patch");
    if (dataEvent && options.dropStreamsAfterEvents > 0
        && ++stream.dataEvents >= options.dropStreamsAfterEvents) {
        stream.closed = true;
        stream.out->finish();
    }
}

void DevBackend::Impl::publish(
    const QString &ns, const DatabaseWrite &write, const QJsonValue &before)
{
    const QJsonValue &after = database.tree(ns);
    for (const auto &stream : streams) {
        if (stream->ns != ns || stream->closed)
            continue;
        if (const auto event = DevDatabase::eventFor(stream->path, write, before, after))
            send(*stream, event->first, firebasejson::toJson(event->second));
    }
}

void DevBackend::Impl::tick()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        tickerWake.wait_for(lock, streamTick);
        const qint64 now = nowMilliseconds();
        if (now - lastSweep >= std::chrono::milliseconds(recordSweepInterval).count()) {
            sweepExpiredRecords(now);
            std::erase_if(streamsByUser, [](const auto &entry) { return entry.second.expired(); });
            lastSweep = now;
        }
        std::erase_if(streams, [](const auto &stream) { return stream->closed.load(); });
        for (const auto &stream : streams) {
            if (stream->caller.expiresAtMilliseconds <= now) {
                send(*stream, "auth_revoked", authRevokedText);
                stream->closed = true;
                stream->out->finish();
            } else if (now - stream->lastWrite >= options.keepAliveInterval.count()) {
                send(*stream, "keep-alive", "null");
            }
        }
    }
}

DevBackend::DevBackend(DevBackendOptions options)
    : m_impl(std::make_shared<Impl>(std::move(options)))
{
}

DevBackend::~DevBackend()
{
    stop();
}

void DevBackend::addRoute(DevBackendRoute route)
{
    m_impl->routes.push_back(std::move(route));
}

void DevBackend::addResponseFilter(DevBackendResponseFilter filter)
{
    m_impl->filters.push_back(std::move(filter));
}

void DevBackend::start()
{
    const std::string address = m_impl->options.bindAddress.toStdString();
    const bool proxied = !m_impl->options.trustedProxy.isEmpty();
    const auto serverOptions = [&address, proxied](std::uint16_t port) {
        HttpServer::Options options;
        options.address = address;
        options.port = port;
        options.limits.maxBodyBytes = maxRequestBody;
        options.limits.maxConnectionsPerClient = proxied ? 0 : maxConnectionsPerClient;
        options.handlerThreads = handlerThreads;
        options.maxHandlerThreads = maxHandlerThreads;
        options.errorResponder = [](int status) {
            return jsonResponse(
                status, QJsonObject {{"error", QStringLiteral("HTTP %1").arg(status)}});
        };
        return options;
    };
    // A handler still running on a handler thread when the backend stops keeps its state.
    const std::shared_ptr<Impl> impl = m_impl;
    try {
        // The second port first: the first one's redirects name it from their first request.
        m_impl->second = std::make_unique<HttpServer>(
            serverOptions(m_impl->options.secondPort), [impl](const HttpRequest &request) {
                return answerForBrowsers(request, [&] { return impl->handle(request, true); });
            });
        m_impl->secondPortNumber = m_impl->second->port();
        m_impl->first = std::make_unique<HttpServer>(
            serverOptions(m_impl->options.port), [impl](const HttpRequest &request) {
                return answerForBrowsers(request, [&] { return impl->handle(request, false); });
            });
    } catch (const std::system_error &error) {
        m_impl->second.reset();
        throw std::runtime_error("Cannot listen on " + address + ": " + error.what());
    }
    m_impl->stopping = false;
    m_impl->ticker = std::thread([impl = impl.get()] { impl->tick(); });
}

void DevBackend::stop()
{
    if (!m_impl->ticker.joinable())
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->tickerWake.notify_all();
    m_impl->ticker.join();
    m_impl->first.reset();
    m_impl->second.reset();
    std::lock_guard lock(m_impl->mutex);
    m_impl->streams.clear();
}

unsigned short DevBackend::port() const
{
    return m_impl->first ? m_impl->first->port() : 0;
}

unsigned short DevBackend::secondPort() const
{
    return m_impl->second ? m_impl->second->port() : 0;
}

QString DevBackend::emulatorHost() const
{
    const QString &address = m_impl->options.bindAddress;
    const bool anyAddress = address == QLatin1String("0.0.0.0");
    return QStringLiteral("%1:%2")
        .arg(anyAddress ? bestLanAddress(lanInterfaceAddresses()) : address)
        .arg(port());
}

HttpResponse DevBackend::answer(const HttpRequest &request)
{
    return answerForBrowsers(request, [&] { return m_impl->handle(request, false); });
}

void DevBackend::configure(const std::function<void(DevBackendOptions &)> &change)
{
    std::lock_guard lock(m_impl->mutex);
    change(m_impl->options);
}

void DevBackend::dropStreams()
{
    std::lock_guard lock(m_impl->mutex);
    for (const auto &stream : m_impl->streams) {
        stream->closed = true;
        stream->out->finish();
    }
}

QJsonValue DevBackend::read(const QString &ns, const QString &path) const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->database.read(ns, firebasejson::splitPath(path));
}

int DevBackend::streamsOpened(bool onSecondPort) const
{
    std::lock_guard lock(m_impl->mutex);
    return onSecondPort ? m_impl->streamsOnSecond : m_impl->streamsOnFirst;
}

std::optional<QString> DevBackend::signedInUser(const HttpRequest &request) const
{
    const std::optional<Request> parsed = parseTarget(request);
    if (!parsed)
        return std::nullopt;
    try {
        const Caller caller = m_impl->authorize(request, *parsed);
        if (caller.admin)
            return std::nullopt;
        return caller.uid;
    } catch (const DevBackendError &) {
        return std::nullopt;
    }
}
