#include "dev_backend.h"

#include "dev_database.h"
#include "domain/secure_token.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t maxRequestBody = 16 * 1024 * 1024;
constexpr int refreshTokenBytes = 32;
constexpr int userIdBytes = 21;
constexpr auto ownerToken = "owner";
constexpr auto authRevokedText = "credential is no longer valid";

qint64 nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The Identity Toolkit error envelope.
QJsonObject authError(int code, const QString &message)
{
    return QJsonObject {{"error",
        QJsonObject {{"code", code}, {"message", message},
            {"errors",
                QJsonArray {QJsonObject {
                    {"message", message}, {"reason", "invalid"}, {"domain", "global"}}}}}}};
}

struct TokenClaims
{
    QString uid;
    qint64 expiresAtMilliseconds = 0;
};

std::optional<TokenClaims> parseIdToken(const QString &token)
{
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3)
        return std::nullopt;
    const auto payload = QByteArray::fromBase64Encoding(parts.at(1).toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!payload)
        return std::nullopt;
    const QJsonObject claims = QJsonDocument::fromJson(*payload).object();
    const QString uid = claims.value("user_id").toString();
    if (uid.isEmpty() || !claims.value("exp").isDouble())
        return std::nullopt;
    // "exp" is in whole seconds; "exp_ms" carries an expiry that is not.
    const qint64 expiry = claims.contains("exp_ms")
        ? static_cast<qint64>(claims.value("exp_ms").toDouble())
        : static_cast<qint64>(claims.value("exp").toDouble()) * 1000;
    return TokenClaims {uid, expiry};
}

struct Caller
{
    bool admin = false;
    qint64 expiresAtMilliseconds = std::numeric_limits<qint64>::max();
};

struct Request
{
    http::verb method;
    QStringList pathSegments;
    QUrlQuery query;
    QString rawQuery;
    bool isDatabase = false;
};

} // namespace

// One open event stream: its watched location and the events waiting to be written.
struct StreamState
{
    explicit StreamState(asio::any_io_executor executor)
        : wake(executor)
    {
    }
    QString ns;
    QStringList path;
    Caller caller;
    std::deque<std::string> queue;
    asio::steady_timer wake;
    bool closed = false;
    bool closeAfterFlush = false;
    int dataEvents = 0;
};

struct DevBackend::Impl
{
    explicit Impl(DevBackendOptions opts)
        : options(std::move(opts))
        , first(io)
        , second(io)
    {
    }

    DevBackendOptions options;
    asio::io_context io;
    tcp::acceptor first;
    tcp::acceptor second;
    std::thread thread;
    unsigned short firstPort = 0;
    unsigned short secondPortNumber = 0;

    // Touched only on the I/O thread.
    DevDatabase database;
    std::map<QString, QString> uidByRefreshToken;
    std::set<QString> users;
    std::vector<std::weak_ptr<StreamState>> streams;
    std::set<std::shared_ptr<tcp::socket>> sockets;
    int streamsOnFirst = 0;
    int streamsOnSecond = 0;

    template<typename F> auto onIoThread(F &&work) const
    {
        using Result = decltype(work());
        std::packaged_task<Result()> task(std::forward<F>(work));
        auto result = task.get_future();
        asio::post(const_cast<asio::io_context &>(io), [&task] { task(); });
        return result.get();
    }

    asio::awaitable<void> acceptLoop(tcp::acceptor &acceptor, bool onSecond);
    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket, bool onSecond);
    asio::awaitable<void> runStream(
        std::shared_ptr<tcp::socket> socket, std::shared_ptr<StreamState> stream);
    asio::awaitable<void> watchHangUp(
        std::shared_ptr<tcp::socket> socket, std::shared_ptr<StreamState> stream);

    http::response<http::string_body> handle(
        const http::request<http::string_body> &request, const Request &parsed);
    http::response<http::string_body> handleAuth(
        const http::request<http::string_body> &request, const Request &parsed);
    http::response<http::string_body> handleDatabase(
        const http::request<http::string_body> &request, const Request &parsed, http::verb method);
    Caller authorize(const http::request<http::string_body> &request, const Request &parsed) const;
    QJsonObject issueTokens(const QString &uid, const QString &refreshToken, bool snakeCase);
    std::shared_ptr<StreamState> openStream(
        const http::request<http::string_body> &request, const Request &parsed, bool onSecond);
    void publish(const QString &ns, const DatabaseWrite &write, const QJsonValue &before);
    void enqueue(StreamState &stream, const QString &event, const QByteArray &data);
    void closeStream(StreamState &stream);
};

namespace {

http::response<http::string_body> jsonResponse(
    http::status status, const QJsonValue &body, unsigned version, bool keepAlive)
{
    http::response<http::string_body> response {status, version};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.set(http::field::cache_control, "no-cache");
    response.body() = firebasejson::toJson(body).toStdString();
    response.keep_alive(keepAlive);
    response.prepare_payload();
    return response;
}

std::optional<Request> parseTarget(std::string_view target)
{
    const QUrl url(QStringLiteral("http://localhost")
        + QString::fromUtf8(target.data(), qsizetype(target.size())));
    if (!url.isValid())
        return std::nullopt;
    Request request {};
    QString path = url.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1String(".json"))) {
        request.isDatabase = true;
        path.chop(5);
    }
    for (const QString &segment : path.split(u'/', Qt::SkipEmptyParts))
        request.pathSegments.append(QUrl::fromPercentEncoding(segment.toUtf8()));
    request.rawQuery = url.query(QUrl::FullyEncoded);
    request.query = QUrlQuery(url);
    return request;
}

} // namespace

Caller DevBackend::Impl::authorize(
    const http::request<http::string_body> &request, const Request &parsed) const
{
    QString token = parsed.query.queryItemValue("auth", QUrl::FullyDecoded);
    const auto header = request.find(http::field::authorization);
    if (token.isEmpty() && header != request.end()) {
        const QString value = QString::fromStdString(std::string(header->value()));
        if (value.startsWith(QLatin1String("Bearer ")))
            token = value.mid(7).trimmed();
    }
    if (token.compare(QLatin1String(ownerToken), Qt::CaseInsensitive) == 0)
        return Caller {true};
    const auto claims = parseIdToken(token);
    if (!claims || !users.contains(claims->uid))
        throw DevBackendError(401, QStringLiteral("Permission denied"));
    if (claims->expiresAtMilliseconds <= nowMilliseconds())
        throw DevBackendError(401, QStringLiteral("Auth token is expired"));
    return Caller {false, claims->expiresAtMilliseconds};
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
    const QByteArray idToken = base64Url(R"({"alg":"none","typ":"JWT"})") + '.'
        + base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + '.';
    const QString expiresIn = QString::number(options.tokenLifetime.count());
    if (snakeCase)
        return QJsonObject {{"id_token", QString::fromLatin1(idToken)},
            {"access_token", QString::fromLatin1(idToken)}, {"expires_in", expiresIn},
            {"refresh_token", refreshToken}, {"token_type", "Bearer"}, {"user_id", uid},
            {"project_id", options.projectId}};
    return QJsonObject {{"kind", "identitytoolkit#SignupNewUserResponse"}, {"localId", uid},
        {"idToken", QString::fromLatin1(idToken)}, {"refreshToken", refreshToken},
        {"expiresIn", expiresIn}};
}

http::response<http::string_body> DevBackend::Impl::handleAuth(
    const http::request<http::string_body> &request, const Request &parsed)
{
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    if (parsed.query.queryItemValue("key").isEmpty())
        return jsonResponse(http::status::forbidden,
            authError(403, "The request is missing a valid API key."), version, keepAlive);
    const QString endpoint = parsed.pathSegments.join(u'/');
    if (endpoint == QLatin1String("identitytoolkit.googleapis.com/v1/accounts:signUp")) {
        const auto body = firebasejson::fromJson(QByteArray::fromStdString(request.body()));
        if (!body || !body->isObject())
            return jsonResponse(
                http::status::bad_request, authError(400, "INVALID_ARGUMENT"), version, keepAlive);
        if (options.refuseAnonymousSignUp)
            return jsonResponse(http::status::bad_request, authError(400, "ADMIN_ONLY_OPERATION"),
                version, keepAlive);
        const QString uid = secureToken(userIdBytes).left(28);
        const QString refreshToken = secureToken(refreshTokenBytes);
        users.insert(uid);
        uidByRefreshToken[refreshToken] = uid;
        return jsonResponse(
            http::status::ok, issueTokens(uid, refreshToken, false), version, keepAlive);
    }
    if (endpoint == QLatin1String("securetoken.googleapis.com/v1/token")) {
        // The token endpoint takes a form or JSON, with snake_case or camelCase keys.
        QString grantType;
        QString refreshToken;
        const auto contentType = request.find(http::field::content_type);
        if (contentType != request.end()
            && contentType->value().find("json") != std::string::npos) {
            const QJsonObject body = firebasejson::fromJson(QByteArray::fromStdString(request.body())).value_or(QJsonValue()).toObject();
            grantType
                = body.value(body.contains("grant_type") ? "grant_type" : "grantType").toString();
            refreshToken
                = body.value(body.contains("refresh_token") ? "refresh_token" : "refreshToken")
                      .toString();
        } else {
            const QUrlQuery form(QString::fromStdString(request.body()));
            grantType = form.queryItemValue("grant_type", QUrl::FullyDecoded);
            refreshToken = form.queryItemValue("refresh_token", QUrl::FullyDecoded);
        }
        if (refreshToken.isEmpty())
            return jsonResponse(http::status::bad_request, authError(400, "MISSING_REFRESH_TOKEN"),
                version, keepAlive);
        if (grantType != QLatin1String("refresh_token"))
            return jsonResponse(http::status::bad_request, authError(400, "INVALID_GRANT_TYPE"),
                version, keepAlive);
        const auto user = uidByRefreshToken.find(refreshToken);
        if (user == uidByRefreshToken.end())
            return jsonResponse(http::status::bad_request, authError(400, "INVALID_REFRESH_TOKEN"),
                version, keepAlive);
        return jsonResponse(
            http::status::ok, issueTokens(user->second, refreshToken, true), version, keepAlive);
    }
    return jsonResponse(http::status::not_found, authError(404, "Not Found"), version, keepAlive);
}

http::response<http::string_body> DevBackend::Impl::handleDatabase(
    const http::request<http::string_body> &request, const Request &parsed, http::verb method)
{
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const QString ns = parsed.query.queryItemValue("ns", QUrl::FullyDecoded);
    if (ns.isEmpty())
        throw DevBackendError(400, QStringLiteral("Missing the database namespace (ns)."));
    DevDatabase::checkPath(parsed.pathSegments);
    authorize(request, parsed);

    const qint64 now = nowMilliseconds();
    const QJsonValue before = database.tree(ns);
    std::optional<DatabaseWrite> write;
    QJsonValue answer;
    if (method == http::verb::get) {
        answer = database.read(ns, parsed.pathSegments);
    } else if (method == http::verb::delete_) {
        write = database.put(ns, parsed.pathSegments, QJsonValue::Null, now);
        answer = QJsonValue::Null;
    } else {
        const auto body = firebasejson::fromJson(QByteArray::fromStdString(request.body()));
        if (!body)
            throw DevBackendError(
                400, QStringLiteral("Invalid data; couldn't parse JSON object, array, or value."));
        if (method == http::verb::put) {
            write = database.put(ns, parsed.pathSegments, *body, now);
            answer = write->data;
        } else if (method == http::verb::patch) {
            if (!body->isObject())
                throw DevBackendError(
                    400, QStringLiteral("Invalid data; an update needs an object."));
            write = database.patch(ns, parsed.pathSegments, body->toObject(), now);
            answer = write->data;
        } else if (method == http::verb::post) {
            write = database.post(ns, parsed.pathSegments, *body, now);
            answer = QJsonObject {{"name", write->path.last()}};
        } else {
            throw DevBackendError(405, QStringLiteral("Method not allowed."));
        }
    }
    if (write)
        publish(ns, *write, before);
    if (write && parsed.query.queryItemValue("print") == QLatin1String("silent")) {
        http::response<http::string_body> response {http::status::no_content, version};
        response.keep_alive(keepAlive);
        response.prepare_payload();
        return response;
    }
    return jsonResponse(http::status::ok, answer, version, keepAlive);
}

http::response<http::string_body> DevBackend::Impl::handle(
    const http::request<http::string_body> &request, const Request &parsed)
{
    try {
        if (!parsed.isDatabase) {
            if (request.method() == http::verb::post)
                return handleAuth(request, parsed);
            if (parsed.pathSegments.isEmpty())
                return jsonResponse(http::status::ok,
                    QJsonObject {{"authEmulator", QJsonObject {{"ready", true}}}},
                    request.version(), request.keep_alive());
            throw DevBackendError(404, QStringLiteral("Not found."));
        }
        http::verb method = request.method();
        const auto override = request.find("X-HTTP-Method-Override");
        if (method == http::verb::post && override != request.end())
            method = http::string_to_verb(override->value());
        return handleDatabase(request, parsed, method);
    } catch (const DevBackendError &error) {
        return jsonResponse(static_cast<http::status>(error.status()),
            QJsonObject {{"error", error.text()}}, request.version(), request.keep_alive());
    } catch (const std::exception &error) {
        return jsonResponse(http::status::internal_server_error,
            QJsonObject {{"error", QString::fromUtf8(error.what())}}, request.version(), false);
    }
}

void DevBackend::Impl::enqueue(StreamState &stream, const QString &event, const QByteArray &data)
{
    if (stream.closed || stream.closeAfterFlush)
        return;
    stream.queue.push_back(
        "event: " + event.toStdString() + "\ndata: " + data.toStdString() + "\n\n");
    stream.wake.cancel();
}

void DevBackend::Impl::closeStream(StreamState &stream)
{
    stream.closed = true;
    stream.wake.cancel();
}

void DevBackend::Impl::publish(
    const QString &ns, const DatabaseWrite &write, const QJsonValue &before)
{
    const QJsonValue &after = database.tree(ns);
    std::erase_if(streams, [](const auto &weak) { return weak.expired(); });
    for (const auto &weak : streams) {
        const auto stream = weak.lock();
        if (!stream || stream->ns != ns || stream->closed)
            continue;
        if (const auto event = DevDatabase::eventFor(stream->path, write, before, after))
            enqueue(*stream, event->first, firebasejson::toJson(event->second));
    }
}

asio::awaitable<void> DevBackend::Impl::watchHangUp(
    std::shared_ptr<tcp::socket> socket, std::shared_ptr<StreamState> stream)
{
    // A client sends nothing after its request; any read completing means it hung up.
    std::array<char, 512> scratch {};
    beast::error_code error;
    while (!error)
        co_await socket->async_read_some(
            asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, error));
    closeStream(*stream);
}

asio::awaitable<void> DevBackend::Impl::runStream(
    std::shared_ptr<tcp::socket> socket, std::shared_ptr<StreamState> stream)
{
    // Like the emulator: no length and no chunking, the body ends when the connection does.
    stream->queue.push_front("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                             "Cache-Control: no-cache\r\nConnection: close\r\n"
                             "Access-Control-Allow-Origin: *\r\n\r\n");
    asio::co_spawn(io, watchHangUp(socket, stream), asio::detached);
    beast::error_code error;
    while (!stream->closed) {
        while (!stream->queue.empty() && !stream->closed) {
            const std::string message = std::move(stream->queue.front());
            stream->queue.pop_front();
            co_await asio::async_write(
                *socket, asio::buffer(message), asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                stream->closed = true;
                break;
            }
            const bool dataEvent
                = message.starts_with("event: put") || message.starts_with("event: patch");
            if (dataEvent && options.dropStreamsAfterEvents > 0
                && ++stream->dataEvents >= options.dropStreamsAfterEvents)
                stream->closed = true;
        }
        if (stream->closed || stream->closeAfterFlush)
            break;

        const qint64 untilExpiry = stream->caller.expiresAtMilliseconds - nowMilliseconds();
        const auto wait = std::min<std::chrono::milliseconds>(
            options.keepAliveInterval, std::chrono::milliseconds(std::max<qint64>(untilExpiry, 0)));
        stream->wake.expires_after(wait);
        co_await stream->wake.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || stream->closed)
            continue;
        if (stream->caller.expiresAtMilliseconds <= nowMilliseconds()) {
            enqueue(*stream, "auth_revoked", authRevokedText);
            stream->closeAfterFlush = true;
            continue;
        }
        enqueue(*stream, "keep-alive", "null");
    }
    // Flush a final auth_revoked before closing.
    while (!stream->queue.empty() && stream->closeAfterFlush && !error) {
        const std::string message = std::move(stream->queue.front());
        stream->queue.pop_front();
        co_await asio::async_write(
            *socket, asio::buffer(message), asio::redirect_error(asio::use_awaitable, error));
    }
    stream->closed = true;
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

std::shared_ptr<StreamState> DevBackend::Impl::openStream(
    const http::request<http::string_body> &request, const Request &parsed, bool onSecond)
{
    const QString ns = parsed.query.queryItemValue("ns", QUrl::FullyDecoded);
    if (ns.isEmpty())
        throw DevBackendError(400, QStringLiteral("Missing the database namespace (ns)."));
    DevDatabase::checkPath(parsed.pathSegments);
    auto stream = std::make_shared<StreamState>(io.get_executor());
    stream->ns = ns;
    stream->path = parsed.pathSegments;
    stream->caller = authorize(request, parsed);
    ++(onSecond ? streamsOnSecond : streamsOnFirst);
    streams.push_back(stream);
    enqueue(*stream, "put",
        firebasejson::toJson(QJsonObject {{"path", "/"}, {"data", database.read(ns, stream->path)}}));
    return stream;
}

asio::awaitable<void> DevBackend::Impl::serve(std::shared_ptr<tcp::socket> socket, bool onSecond)
{
    sockets.insert(socket);
    beast::flat_buffer buffer;
    beast::error_code error;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(maxRequestBody);
        co_await http::async_read(
            *socket, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            break;
        const http::request<http::string_body> request = parser.release();
        const auto parsed
            = parseTarget(std::string_view(request.target().data(), request.target().size()));
        if (!parsed) {
            auto response = jsonResponse(http::status::bad_request,
                QJsonObject {{"error", "Invalid request target."}}, request.version(), false);
            co_await http::async_write(
                *socket, response, asio::redirect_error(asio::use_awaitable, error));
            break;
        }

        const auto accept = request.find(http::field::accept);
        const bool wantsStream = parsed->isDatabase && request.method() == http::verb::get
            && accept != request.end()
            && accept->value().find("text/event-stream") != std::string::npos;
        if (wantsStream && options.redirectStreams && !onSecond) {
            http::response<http::string_body> response {
                http::status::temporary_redirect, request.version()};
            std::string location = "http://127.0.0.1:" + std::to_string(secondPortNumber)
                + std::string(request.target().substr(0, request.target().find('?')));
            if (options.redirectKeepsQuery && !parsed->rawQuery.isEmpty())
                location += "?" + parsed->rawQuery.toStdString();
            response.set(http::field::location, location);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            co_await http::async_write(
                *socket, response, asio::redirect_error(asio::use_awaitable, error));
            if (error || !request.keep_alive())
                break;
            continue;
        }
        if (wantsStream) {
            std::optional<DevBackendError> refusal;
            std::shared_ptr<StreamState> stream;
            try {
                stream = openStream(request, *parsed, onSecond);
            } catch (const DevBackendError &failure) {
                refusal = failure;
            }
            if (stream) {
                co_await runStream(socket, stream);
                break;
            }
            auto response = jsonResponse(static_cast<http::status>(refusal->status()),
                QJsonObject {{"error", refusal->text()}}, request.version(), request.keep_alive());
            co_await http::async_write(
                *socket, response, asio::redirect_error(asio::use_awaitable, error));
            if (error || !request.keep_alive())
                break;
            continue;
        }

        auto response = handle(request, *parsed);
        co_await http::async_write(
            *socket, response, asio::redirect_error(asio::use_awaitable, error));
        if (error || !response.keep_alive())
            break;
    }
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    sockets.erase(socket);
}

asio::awaitable<void> DevBackend::Impl::acceptLoop(tcp::acceptor &acceptor, bool onSecond)
{
    while (acceptor.is_open()) {
        beast::error_code error;
        auto socket = std::make_shared<tcp::socket>(io);
        co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            break;
        asio::co_spawn(io, serve(socket, onSecond), asio::detached);
    }
}

namespace {

unsigned short bindLoopback(tcp::acceptor &acceptor, unsigned short port)
{
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

} // namespace

DevBackend::DevBackend(DevBackendOptions options)
    : m_impl(std::make_unique<Impl>(std::move(options)))
{
}

DevBackend::~DevBackend()
{
    stop();
}

void DevBackend::start()
{
    try {
        m_impl->firstPort = bindLoopback(m_impl->first, m_impl->options.port);
        m_impl->secondPortNumber = bindLoopback(m_impl->second, m_impl->options.secondPort);
    } catch (const boost::system::system_error &error) {
        throw std::runtime_error(std::string("Cannot listen on 127.0.0.1: ") + error.what());
    }
    asio::co_spawn(m_impl->io, m_impl->acceptLoop(m_impl->first, false), asio::detached);
    asio::co_spawn(m_impl->io, m_impl->acceptLoop(m_impl->second, true), asio::detached);
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

void DevBackend::stop()
{
    if (!m_impl->thread.joinable())
        return;
    m_impl->io.stop();
    m_impl->thread.join();
    beast::error_code ignored;
    for (const auto &socket : m_impl->sockets)
        socket->close(ignored);
    m_impl->first.close(ignored);
    m_impl->second.close(ignored);
}

unsigned short DevBackend::port() const
{
    return m_impl->firstPort;
}

unsigned short DevBackend::secondPort() const
{
    return m_impl->secondPortNumber;
}

QString DevBackend::emulatorHost() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_impl->firstPort);
}

void DevBackend::configure(const std::function<void(DevBackendOptions &)> &change)
{
    m_impl->onIoThread([&] { change(m_impl->options); });
}

void DevBackend::dropStreams()
{
    m_impl->onIoThread([&] {
        for (const auto &weak : m_impl->streams)
            if (const auto stream = weak.lock())
                m_impl->closeStream(*stream);
    });
}

QJsonValue DevBackend::read(const QString &ns, const QString &path) const
{
    return m_impl->onIoThread(
        [&] { return m_impl->database.read(ns, firebasejson::splitPath(path)); });
}

int DevBackend::streamsOpened(bool onSecondPort) const
{
    return m_impl->onIoThread(
        [&] { return onSecondPort ? m_impl->streamsOnSecond : m_impl->streamsOnFirst; });
}
