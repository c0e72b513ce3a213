/*
 * Checks the backend's wire protocol with raw HTTP requests, covering sign-up and token renewal,
 * database REST calls, cross-origin headers, the bind and port options and the event stream. The
 * fixture-based cases each get a fresh backend process, so data and users never carry over between
 * them, while requests inside a case build on each other. The bind case starts its own processes,
 * because it needs other addresses and failing starts. The stream case runs the backend inside the
 * test, where it can shorten the keep-alive interval.
 */
#include "devbackend_process.h"
#include "firebase_test_support.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

using namespace firebasetest;

namespace {

const QByteArray owner = "Bearer owner";

// The protocol cases write anywhere as the administrator.
class DevBackendWithOwnerToken : public DevBackendProcess
{
protected:
    QStringList arguments() const override { return {"--port", "0", "--accept-owner-token"}; }
};

TEST_F(DevBackendProcess, AuthEndpointsSpeakTheEmulatorProtocol)
{
    const Answer missingKey = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp",
        R"({"returnSecureToken":true})");
    // The same body succeeds below with ?key=k, so only the missing key parameter can cause this
    // refusal.
    EXPECT_EQ(missingKey.status, 403);

    const Answer signUp = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
        R"({"returnSecureToken":true})");
    ASSERT_EQ(signUp.status, 200);
    const QJsonObject user = signUp.body.toObject();
    // The lifetime is a JSON string; a numeric 3600 would fail the comparison.
    EXPECT_EQ(user.value("expiresIn"), QJsonValue("3600"));
    // Signed, unlike the official emulator's tokens.
    EXPECT_EQ(user.value("idToken").toString().section(u'.', 0, 0),
        QByteArray(R"({"alg":"HS256","typ":"JWT"})")
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

    // The token endpoint takes JSON as well as a form.
    const QByteArray refresh = firebasejson::toJson(
        QJsonObject {{"grantType", "refresh_token"}, {"refreshToken", user.value("refreshToken")}});
    // This body names its fields in camelCase, while the request with the unknown token below uses
    // snake_case. The answer is in snake_case either way.
    const Answer renewed = send("POST", "/securetoken.googleapis.com/v1/token?key=k", refresh);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.body.toObject().value("user_id"), user.value("localId"));
    EXPECT_EQ(renewed.body.toObject().value("token_type"), QJsonValue("Bearer"));

    const Answer unknown = send("POST", "/securetoken.googleapis.com/v1/token?key=k",
        R"({"grant_type":"refresh_token","refresh_token":"nope"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body.toObject().value("error").toObject().value("message"),
        QJsonValue("INVALID_REFRESH_TOKEN"));
}

TEST_F(DevBackendWithOwnerToken, DatabaseRestCasesTheClientDoesNotReach)
{
    // The rows run in order on one database. /a/n starts at 1, the silent PUT makes it 2 and the
    // increment of 3 makes it 5; the three writes refused with 400 leave it at 5, as the next GET
    // shows. In /r the second PATCH removes p/x, and p with it, and adds w beside y in q. The
    // third removes q by null and s by an empty object, after which /r itself reads as null. The
    // last GET reads the root and finds nothing left, so a new row must clean up after itself or
    // go after it.
    const struct
    {
        const char *method;
        const char *target;
        const char *body;
        QByteArray authorization;
        int status;
        // Null means that only the status is checked.
        const char *answer;
    } cases[] = {
        {"PUT", "/a.json?ns=one", R"({"n":1})", owner, 200, R"({"n":1})"},
        {"GET", "/a.json?ns=two", "", owner, 200, "null"},
        {"GET", "/a.json", "", owner, 400, nullptr},
        {"GET", "/a.json?ns=one", "", "Bearer not-a-token", 401,
            R"({"error":"Permission denied"})"},
        {"PUT", "/a/n.json?ns=one&print=silent", "2", owner, 204, nullptr},
        {"PATCH", "/a.json?ns=one", R"({"n":{".sv":{"increment":3}}})", owner, 200, R"({"n":5})"},
        {"PATCH", "/a.json?ns=one", R"({"x/y":1,"x":2})", owner, 400, nullptr},
        {"PUT", "/a.json?ns=one", "{not json", owner, 400, nullptr},
        {"PUT", "/a$b.json?ns=one", "1", owner, 400, nullptr},
        {"GET", "/a.json?ns=one", "", owner, 200, R"({"n":5})"},
        // Several records of one list changed at once, then all removed, the list with them.
        {"PATCH", "/r.json?ns=one", R"({"p/x":1,"q":{"y":2},"s/z":3})", owner, 200, nullptr},
        {"PATCH", "/r.json?ns=one", R"({"p/x":null,"q/w":4})", owner, 200, nullptr},
        {"GET", "/r.json?ns=one", "", owner, 200, R"({"q":{"w":4,"y":2},"s":{"z":3}})"},
        {"PATCH", "/r.json?ns=one", R"({"q":null,"s":{}})", owner, 200, nullptr},
        {"GET", "/r.json?ns=one", "", owner, 200, "null"},
        {"DELETE", "/a.json?ns=one", "", owner, 200, "null"},
        {"GET", "/.json?ns=one", "", owner, 200, "null"},
    };
    // A failing row doesn't stop the loop, so later rows that build on it may fail as well; look
    // at the first failure.
    for (const auto &c : cases) {
        const Answer answer
            = send(c.method, c.target, c.body, {{"Authorization", c.authorization}});
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        if (c.answer) {
            EXPECT_EQ(answer.body, *firebasejson::fromJson(c.answer))
                << c.method << " " << c.target;
        }
    }

    // A POST can stand for another method.
    const Answer overridden = send("POST", "/b.json?ns=one", "7",
        {{"Authorization", owner}, {"X-HTTP-Method-Override", "PUT"}});
    // A plain POST would store 7 under a generated key and answer with that key. Getting 7 back,
    // and reading it at the path itself, shows that it was handled as a PUT.
    EXPECT_EQ(overridden.body, QJsonValue(7));
    EXPECT_EQ(send("GET", "/b.json?ns=one", {}, {{"Authorization", owner}}).body, QJsonValue(7));
}

// A join page served from another origin signs in and reads the record through the browser's
// cross-origin checks: the preflight allows what it asks for and every answer any origin.
TEST_F(DevBackendProcess, AnswersBrowsersOfOtherOrigins)
{
    const QByteArray origin = "https://join.example";
    // Browsers send no credentials with a preflight, so it has to succeed without a token even for
    // a path that needs one.
    const Answer preflight = send("OPTIONS", "/sessions/s.json?ns=one", {},
        {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"},
            {"Access-Control-Request-Headers", "content-type,x-firebase-gmpid"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(preflight.header("Access-Control-Allow-Methods").contains("PUT"));
    // The answer repeats the requested header list as it came.
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type,x-firebase-gmpid");

    const Answer signUp = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
        R"({"returnSecureToken":true})", {{"Origin", origin}});
    EXPECT_EQ(signUp.status, 200);
    EXPECT_EQ(signUp.header("Access-Control-Allow-Origin"), "*");
    // A refusal needs the header too, or the browser would hide the 401 from the page and show it
    // only a network error.
    const Answer refused
        = send("GET", "/a.json?ns=one", {}, {{"Origin", origin}, {"Authorization", "Bearer no"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
}

TEST(DevBackendBind, ServesTheAddressItIsGivenAndRefusesOthers)
{
    QProcess backend;
    backend.start(QStringLiteral(TAVILO_DEVBACKEND_PATH), {"--bind", "127.0.0.2", "--port", "0"});
    ASSERT_TRUE(waitFor([&] { return backend.canReadLine(); }));
    const QString host = QString::fromUtf8(backend.readLine()).trimmed().section(u'=', 1);
    ASSERT_TRUE(host.startsWith("127.0.0.2:")) << host.toStdString();

    QNetworkAccessManager network;
    // Sends a GET when the body is empty and a POST otherwise. The status is 0 when no connection
    // is made, and an unparsable answer gives null.
    const auto answerAt = [&](const QString &address, const QString &target,
                              const QByteArray &body = {}) {
        QNetworkRequest request(QUrl("http://" + address + target));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = body.isEmpty() ? network.get(request) : network.post(request, body);
        QCoro::waitFor(qCoro(reply).waitForFinished());
        reply->deleteLater();
        return std::pair {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            firebasejson::fromJson(reply->readAll()).value_or(QJsonValue())};
    };
    const QString token
        = answerAt(host, "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k", "{}")
              .second["idToken"]
              .toString();
    // Only this backend knows the token: another test's backend on loopback's usual address
    // and the same port would refuse it.
    const QString read = "/sessions/s.json?ns=n&auth=" + token;
    EXPECT_EQ(answerAt(host, read).first, 200);
    // Both a refused connection (status 0) and a refusal by some other backend on that port are
    // fine here; only a 200 would mean that this backend listens on more than the address given.
    EXPECT_NE(answerAt("127.0.0.1:" + host.section(u':', 1), read).first, 200)
        << "loopback's usual address";
    backend.terminate();
    EXPECT_TRUE(backend.waitForFinished(eventTimeoutMilliseconds));

    const struct
    {
        QStringList arguments;
        int exitCode;
        const char *error;
    } refusals[] = {
        {{"--bind", "::1"}, 2, "--bind takes an IPv4 address"},
        {{"--bind", "203.0.113.7"}, 1, "Cannot listen on 203.0.113.7"},
        {{"--port", "70000"}, 2, "--port takes a number"},
    };
    for (const auto &refusal : refusals) {
        QProcess refused;
        refused.start(QStringLiteral(TAVILO_DEVBACKEND_PATH), refusal.arguments);
        // A backend that wrongly accepted the options would keep serving and fail here by timeout.
        ASSERT_TRUE(refused.waitForFinished(eventTimeoutMilliseconds));
        EXPECT_EQ(refused.exitCode(), refusal.exitCode) << refusal.error;
        EXPECT_TRUE(refused.readAllStandardError().contains(refusal.error)) << refusal.error;
    }
}

} // namespace

namespace {

TEST(DevBackendStream, StartsWithTheWholeValueAndKeepsTheConnectionAlive)
{
    DevBackendOptions options;
    // Short, so that the wait for the first keep-alive below takes a moment only.
    options.keepAliveInterval = std::chrono::milliseconds(100);
    options.acceptOwnerToken = true;
    DevBackend backend(options);
    backend.start();

    QNetworkAccessManager network;
    // The owner token goes in the auth query parameter here, not in an Authorization header as in
    // the cases above.
    QNetworkRequest request(
        QUrl("http://" + backend.emulatorHost() + "/a/b.json?ns=one&auth=owner"));
    request.setRawHeader("Accept", "text/event-stream");
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QByteArray received;
    // One event may arrive in several pieces, so the chunks are joined before anything is
    // compared.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { received += reply->readAll(); });
    ASSERT_TRUE(waitFor([&] { return received.contains("event: keep-alive\ndata: null\n\n"); }));
    // Nothing was written at this path, so the whole value is null. The path "/" in the event is
    // relative to the place listened at, not to the database root.
    EXPECT_TRUE(received.startsWith("event: put\ndata: {\"data\":null,\"path\":\"/\"}\n\n"))
        << received.toStdString();
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
        "text/event-stream; charset=utf-8");
    // Ends the stream while received still exists: it is declared after reply and so destroyed
    // before it, and the handler writes to it.
    reply->abort();
}

} // namespace
