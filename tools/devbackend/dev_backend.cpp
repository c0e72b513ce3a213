#include "dev_backend.h"

#include "dev_access_rules.h"
#include "dev_database.h"
#include "dev_id_token.h"
#include "dev_join_page.h"
#include "domain/secure_token.h"
#include "platform/firebase/firebase_json_tree.h"
#include "platform/http/http_server.h"
#include "services/lan/host_server_address.h"

#include <QHostAddress>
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

constexpr std::size_t maxRequestBody = 16 * 1024 * 1024;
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
    std::vector<std::shared_ptr<EventStream>> streams;
    int streamsOnFirst = 0;
    int streamsOnSecond = 0;

    // Set before start, read-only afterwards.
    std::vector<DevBackendRoute> routes;
    std::vector<DevBackendResponseFilter> filters;

    std::unique_ptr<HttpServer> first;
    std::unique_ptr<HttpServer> second;
    std::thread ticker;
    std::condition_variable tickerWake;
    bool stopping = false;

    HttpResponse handle(const HttpRequest &request, bool onSecond);
    HttpResponse handleBuiltIn(const HttpRequest &request, bool onSecond);
    HttpResponse handleAuth(const HttpRequest &request, const Request &parsed);
    HttpResponse handleDatabase(const HttpRequest &request, const Request &parsed);
    HttpResponse openStream(const HttpRequest &request, const Request &parsed, bool onSecond);
    Caller authorize(const HttpRequest &request, const Request &parsed) const;
    bool servesLoopbackOnly() const { return QHostAddress(options.bindAddress).isLoopback(); }
    void checkRead(const Caller &caller, const QStringList &path) const;
    void checkWrite(const Caller &caller, const QString &ns, const DatabaseWrite &write,
        const QJsonValue &before);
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
    // The emulators' administrator credential is for tests and local runs: a backend that
    // other machines reach would otherwise hand every session to anyone who sends it.
    if (servesLoopbackOnly() && token.compare(QLatin1String(ownerToken), Qt::CaseInsensitive) == 0)
        return Caller {true, QString(), std::numeric_limits<qint64>::max()};
    const auto claims = tokens.verify(token);
    if (!claims || !users.contains(claims->uid))
        throw DevBackendError(401, QStringLiteral("Permission denied"));
    if (claims->expiresAtMilliseconds <= nowMilliseconds())
        throw DevBackendError(401, QStringLiteral("Auth token is expired"));
    return Caller {false, claims->uid, claims->expiresAtMilliseconds};
}

void DevBackend::Impl::checkRead(const Caller &caller, const QStringList &path) const
{
    if (!caller.admin && options.enforceAccessRules && !devaccess::mayRead(path))
        throw DevBackendError(401, QStringLiteral("Permission denied"));
}

// A refused write is undone before anyone sees it; a patch is checked member by member, as
// the database checks a multi-location update.
void DevBackend::Impl::checkWrite(
    const Caller &caller, const QString &ns, const DatabaseWrite &write, const QJsonValue &before)
{
    if (caller.admin || !options.enforceAccessRules)
        return;
    QList<QStringList> paths;
    if (write.kind == DatabaseWrite::Kind::Patch) {
        const QJsonObject members = write.data.toObject();
        for (auto it = members.begin(); it != members.end(); ++it)
            paths.append(write.path + firebasejson::splitPath(it.key()));
    } else {
        paths.append(write.path);
    }
    const QJsonValue after = database.tree(ns);
    for (const QStringList &path : paths) {
        if (!devaccess::mayWrite(caller.uid, path, before, after)) {
            database.restore(ns, before);
            throw DevBackendError(401, QStringLiteral("Permission denied"));
        }
    }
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
        if (options.refuseAnonymousSignUp)
            return authError(400, "ADMIN_ONLY_OPERATION");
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
        const auto user = uidByRefreshToken.find(refreshToken);
        if (user == uidByRefreshToken.end())
            return authError(400, "INVALID_REFRESH_TOKEN");
        return jsonResponse(200, issueTokens(user->second, refreshToken, true));
    }
    return authError(404, "Not Found");
}

HttpResponse DevBackend::Impl::handleDatabase(const HttpRequest &request, const Request &parsed)
{
    const QString ns = parsed.query.queryItemValue("ns", QUrl::FullyDecoded);
    if (ns.isEmpty())
        throw DevBackendError(400, QStringLiteral("Missing the database namespace (ns)."));
    DevDatabase::checkPath(parsed.pathSegments);
    const Caller caller = authorize(request, parsed);

    const qint64 now = nowMilliseconds();
    const QJsonValue before = database.tree(ns);
    std::optional<DatabaseWrite> write;
    QJsonValue answer;
    if (parsed.method == QLatin1String("GET")) {
        checkRead(caller, parsed.pathSegments);
        answer = database.read(ns, parsed.pathSegments);
    } else if (parsed.method == QLatin1String("DELETE")) {
        write = database.put(ns, parsed.pathSegments, QJsonValue::Null, now);
        answer = QJsonValue::Null;
    } else {
        const auto body = firebasejson::fromJson(QByteArray::fromStdString(request.body));
        if (!body)
            throw DevBackendError(
                400, QStringLiteral("Invalid data; couldn't parse JSON object, array, or value."));
        if (parsed.method == QLatin1String("PUT")) {
            write = database.put(ns, parsed.pathSegments, *body, now);
            answer = write->data;
        } else if (parsed.method == QLatin1String("PATCH")) {
            if (!body->isObject())
                throw DevBackendError(
                    400, QStringLiteral("Invalid data; an update needs an object."));
            write = database.patch(ns, parsed.pathSegments, body->toObject(), now);
            answer = write->data;
        } else if (parsed.method == QLatin1String("POST")) {
            write = database.post(ns, parsed.pathSegments, *body, now);
            answer = QJsonObject {{"name", write->path.last()}};
        } else {
            throw DevBackendError(405, QStringLiteral("Method not allowed."));
        }
    }
    if (write) {
        checkWrite(caller, ns, *write, before);
        publish(ns, *write, before);
    }
    if (write && parsed.query.queryItemValue("print") == QLatin1String("silent")) {
        HttpResponse response;
        response.status = 204;
        return response;
    }
    return jsonResponse(200, answer);
}

HttpResponse DevBackend::Impl::openStream(
    const HttpRequest &request, const Request &parsed, bool onSecond)
{
    if (options.redirectStreams && !onSecond) {
        HttpResponse response;
        response.status = 307;
        // The client reached this machine by the name in Host; the second port is on it too.
        const QString host = QUrl(QStringLiteral("http://") + headerText(request, "Host")).host();
        std::string location = "http://" + host.toStdString() + ':' + std::to_string(second->port())
            + std::string(request.path());
        if (options.redirectKeepsQuery && !parsed.rawQuery.isEmpty())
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
    ++(onSecond ? streamsOnSecond : streamsOnFirst);

    HttpResponse response;
    response.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    response.setHeader("Cache-Control", "no-cache");
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.body = HttpStreamBody {[this, stream](std::shared_ptr<HttpResponseStream> out) {
        out->setOnClosed([stream] { stream->closed = true; });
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
    const auto parsed = parseTarget(request);
    if (!parsed)
        return jsonResponse(400, QJsonObject {{"error", "Invalid request target."}});
    std::lock_guard lock(mutex);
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
    : m_impl(std::make_unique<Impl>(std::move(options)))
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
    const auto serverOptions = [&address](std::uint16_t port) {
        HttpServer::Options options;
        options.address = address;
        options.port = port;
        options.limits.maxBodyBytes = maxRequestBody;
        options.errorResponder = [](int status) {
            return jsonResponse(
                status, QJsonObject {{"error", QStringLiteral("HTTP %1").arg(status)}});
        };
        return options;
    };
    Impl *impl = m_impl.get();
    try {
        m_impl->first = std::make_unique<HttpServer>(
            serverOptions(m_impl->options.port), [impl](const HttpRequest &request) {
                return answerForBrowsers(request, [&] { return impl->handle(request, false); });
            });
        m_impl->second = std::make_unique<HttpServer>(
            serverOptions(m_impl->options.secondPort), [impl](const HttpRequest &request) {
                return answerForBrowsers(request, [&] { return impl->handle(request, true); });
            });
    } catch (const std::system_error &error) {
        m_impl->first.reset();
        throw std::runtime_error("Cannot listen on " + address + ": " + error.what());
    }
    m_impl->stopping = false;
    m_impl->ticker = std::thread([impl] { impl->tick(); });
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
    m_impl->second.reset();
    m_impl->first.reset();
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
