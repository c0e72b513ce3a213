#include "dev_backend.h"
#include "fuzz_support.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonObject>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <mutex>

// Requests against the local backend's request handling, with the access rules on, from two
// signed-in users. The input is a script of requests separated by "\n--\n", each
// "METHOD TARGET", header lines, an empty line and the body. "@A@" and "@B@" stand for the two
// users' ID tokens, "@a@" and "@b@" for their ids. After each request, the rules must hold: no
// value outside a session record, a record created only by the user it names as host, and
// changed in its host only by that host.
namespace {

constexpr std::string_view requestSeparator = "\n--\n";

struct User
{
    QString idToken;
    QString uid;
};

// An event stream as the server would hold it: whatever is written is kept.
class CollectingStream : public HttpResponseStream
{
public:
    bool write(std::string data) override
    {
        std::lock_guard lock(m_mutex);
        m_text += data;
        return m_open;
    }
    void finish() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    void setOnClosed(std::function<void()>) override { }

private:
    std::mutex m_mutex;
    std::string m_text;
    bool m_open = true;
};

bool headerIsSendable(const HttpHeader &header)
{
    const auto safe = [](std::string_view text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    };
    return !header.name.empty() && safe(header.name) && safe(header.value);
}

User signUp(DevBackend &backend)
{
    HttpRequest request;
    request.method = "POST";
    request.target = "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=fuzz";
    request.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    request.body = R"({"returnSecureToken":true})";
    request.clientAddress = "127.0.0.1";
    const HttpResponse response = backend.answer(request);
    FUZZ_CHECK(response.status == 200);
    const auto json
        = firebasejson::fromJson(QByteArray::fromStdString(std::get<std::string>(response.body)));
    FUZZ_CHECK(json && json->isObject());
    return {
        json->toObject().value("idToken").toString(), json->toObject().value("localId").toString()};
}

std::string substituted(std::string_view text, const User &a, const User &b)
{
    QString result = QString::fromUtf8(text.data(), qsizetype(text.size()));
    result.replace("@A@", a.idToken).replace("@B@", b.idToken);
    result.replace("@a@", a.uid).replace("@b@", b.uid);
    return result.toStdString();
}

// The request a script piece describes, with its tokens in place.
HttpRequest requestOf(std::string_view piece, const User &a, const User &b)
{
    HttpRequest request;
    request.clientAddress = "127.0.0.1";
    auto [head, body] = splitFuzzInput(piece, "\n\n");
    auto [requestLine, headerLines] = splitFuzzInput(head, "\n");
    const auto [method, target] = splitFuzzInput(requestLine, " ");
    request.method = std::string(method);
    request.target = substituted(target, a, b);
    while (!headerLines.empty()) {
        const auto [line, after] = splitFuzzInput(headerLines, "\n");
        headerLines = after;
        const auto [name, value] = splitFuzzInput(line, ": ");
        request.headers.push_back({std::string(name), substituted(value, a, b)});
    }
    request.body = substituted(body, a, b);
    return request;
}

// Whose token a script piece carries: a user's uid, empty for none, none when it names both.
std::optional<QString> callerOf(std::string_view piece, const User &a, const User &b)
{
    const auto [head, body] = splitFuzzInput(piece, "\n\n");
    const bool namesA = head.find("@A@") != std::string_view::npos;
    const bool namesB = head.find("@B@") != std::string_view::npos;
    if (namesA && namesB)
        return std::nullopt;
    return namesA ? a.uid : namesB ? b.uid : QString();
}

void checkRules(
    const QJsonValue &before, const QJsonValue &after, const std::optional<QString> &caller)
{
    const QJsonObject root = after.toObject();
    for (auto it = root.begin(); it != root.end(); ++it)
        FUZZ_CHECK(it.key() == QLatin1String("sessions"));
    if (!caller)
        return;
    const QJsonObject recordsBefore = before.toObject().value("sessions").toObject();
    const QJsonObject recordsAfter = root.value("sessions").toObject();
    for (auto it = recordsAfter.begin(); it != recordsAfter.end(); ++it) {
        const QJsonValue hostAfter = it.value().toObject().value("hostUid");
        if (!recordsBefore.contains(it.key())) {
            FUZZ_CHECK(hostAfter == QJsonValue(*caller));
            continue;
        }
        const QJsonValue hostBefore = recordsBefore.value(it.key()).toObject().value("hostUid");
        FUZZ_CHECK(hostAfter == hostBefore);
        if (recordsBefore.value(it.key()) != it.value() && hostBefore != QJsonValue(*caller)) {
            // Only the guest's part may change under another user.
            QJsonObject changedBefore = recordsBefore.value(it.key()).toObject();
            QJsonObject changedAfter = it.value().toObject();
            for (const char *guestPart : {"guestUid", "answer", "status", "candidates"}) {
                changedBefore.remove(guestPart);
                changedAfter.remove(guestPart);
            }
            FUZZ_CHECK(changedBefore == changedAfter);
        }
    }
    for (auto it = recordsBefore.begin(); it != recordsBefore.end(); ++it) {
        if (!recordsAfter.contains(it.key()))
            FUZZ_CHECK(it.value().toObject().value("hostUid") == QJsonValue(*caller));
    }
}

void checkResponse(const HttpResponse &response, const HttpRequest &request)
{
    FUZZ_CHECK(response.status >= 200 && response.status < 600);
    for (const HttpHeader &header : response.headers)
        FUZZ_CHECK(headerIsSendable(header));
    const auto contentType = response.header("Content-Type");
    const auto *text = std::get_if<std::string>(&response.body);
    if (text && contentType && contentType->starts_with("application/json")
        && request.method != "HEAD")
        FUZZ_CHECK(firebasejson::fromJson(QByteArray::fromStdString(*text)).has_value());
    if (const auto *stream = std::get_if<HttpStreamBody>(&response.body))
        stream->start(std::make_shared<CollectingStream>());
}

QString namespaceOf(const HttpRequest &request)
{
    const QUrl url(QStringLiteral("http://localhost") + QString::fromStdString(request.target));
    return QUrlQuery(url).queryItemValue("ns", QUrl::FullyDecoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    DevBackend backend;
    const User a = signUp(backend);
    const User b = signUp(backend);
    QSet<QString> namespaces {QStringLiteral("demo-tavilo-share")};
    std::string_view rest = fuzzBytes(data, size);
    while (!rest.empty()) {
        const auto [piece, after] = splitFuzzInput(rest, requestSeparator);
        rest = after;
        const HttpRequest request = requestOf(piece, a, b);
        if (const QString ns = namespaceOf(request); !ns.isEmpty())
            namespaces.insert(ns);
        QHash<QString, QJsonValue> before;
        for (const QString &ns : namespaces)
            before.insert(ns, backend.read(ns, "/"));
        checkResponse(backend.answer(request), request);
        const std::optional<QString> caller = callerOf(piece, a, b);
        for (const QString &ns : namespaces)
            checkRules(before.value(ns), backend.read(ns, "/"), caller);
    }
    return 0;
}
