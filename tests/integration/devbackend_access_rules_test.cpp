#include "dev_backend.h"
#include "firebase_test_support.h"
#include "platform/firebase/firebase_json_tree.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

using namespace firebasetest;

namespace {

// A signed-in user as the REST API sees it.
struct User
{
    QString uid;
    QString idToken;
};

class DevBackendAccessRules : public testing::Test
{
protected:
    void SetUp() override { backend.start(); }

    std::pair<int, QJsonValue> send(const QByteArray &method, const QString &target,
        const QString &idToken, const QByteArray &body = {})
    {
        QUrl url("http://" + backend.emulatorHost() + target);
        QUrlQuery query(url);
        if (!idToken.isEmpty())
            query.addQueryItem("auth", idToken);
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = network.sendCustomRequest(request, method, body);
        QCoro::waitFor(qCoro(reply).waitForFinished());
        reply->deleteLater();
        const QByteArray text = reply->readAll();
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            firebasejson::fromJson(text).value_or(QJsonValue())};
    }

    User signUp()
    {
        const auto [status, body]
            = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k", {},
                R"({"returnSecureToken":true})");
        EXPECT_EQ(status, 200);
        return User {body["localId"].toString(), body["idToken"].toString()};
    }

    DevBackend backend;
    QNetworkAccessManager network;
};

// The token's claims changed to name another user, its signature kept.
QString withUid(const QString &token, const QString &uid)
{
    const QStringList parts = token.split(u'.');
    QJsonObject claims = QJsonDocument::fromJson(
        QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding))
                             .object();
    claims["user_id"] = uid;
    claims["sub"] = uid;
    const QByteArray payload
        = QJsonDocument(claims)
              .toJson(QJsonDocument::Compact)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return parts.at(0) + u'.' + QString::fromLatin1(payload) + u'.' + parts.at(2);
}

TEST_F(DevBackendAccessRules, WhoMayReadAndWriteWhat)
{
    const User host = signUp();
    const User guest = signUp();
    const User stranger = signUp();
    const QString forged = withUid(guest.idToken, host.uid);
    // An unsigned token, as the official emulator would accept.
    const QString unsigned_ = guest.idToken.section(u'.', 0, 1) + u'.';

    const QString ns = "?ns=" + databaseNamespace;
    const QString record = "/sessions/S1";
    const auto at = [&](const QString &path) { return record + path + ".json" + ns; };
    const QByteArray envelope = R"({"nonce":"n","ciphertext":"c","mac":"m"})";
    const auto recordOf = [&](const QString &uid) {
        return "{\"hostUid\":\"" + uid.toUtf8()
            + R"(","createdAt":{".sv":"timestamp"},"expiresAt":1,"status":"waiting",)"
            + R"("generation":1,"offer":)" + envelope + "}";
    };
    const auto text = [](const QString &value) { return "\"" + value.toUtf8() + "\""; };

    const struct
    {
        const char *what;
        QString token;
        QByteArray method;
        QString target;
        QByteArray body;
        int status;
    } cases[] = {
        {"no one creates a record naming another host", stranger.idToken, "PUT", at(""),
            recordOf(host.uid), 401},
        {"a forged token is no sign-in", forged, "PUT", at(""), recordOf(host.uid), 401},
        {"an unsigned token is no sign-in", unsigned_, "GET", at(""), {}, 401},
        {"without sign-in nothing is written", {}, "PUT", at(""), recordOf(host.uid), 401},
        {"the host creates its record", host.idToken, "PUT", at(""), recordOf(host.uid), 200},
        {"no one else replaces it", guest.idToken, "PUT", at(""), recordOf(guest.uid), 401},
        {"any user reads a record by its key", stranger.idToken, "GET", at(""), {}, 200},
        {"without sign-in nothing is read", {}, "GET", at(""), {}, 401},
        {"no one lists the sessions", stranger.idToken, "GET", "/sessions.json" + ns, {}, 401},
        {"nor the root", host.idToken, "GET", "/.json" + ns, {}, 401},
        {"the guest writes its own uid", guest.idToken, "PUT", at("/guestUid"), text(guest.uid),
            200},
        {"not another user's", guest.idToken, "PUT", at("/guestUid"), text(stranger.uid), 401},
        {"the guest answers and says connecting", guest.idToken, "PATCH", at(""),
            "{\"answer\":" + envelope + ",\"status\":\"connecting\"}", 200},
        {"no other status", guest.idToken, "PATCH", at(""), R"({"status":"connected"})", 401},
        {"no offer", guest.idToken, "PUT", at("/offer"), envelope, 401},
        {"no host candidate", guest.idToken, "POST", at("/candidates/host"), envelope, 401},
        {"the guest pushes candidates", guest.idToken, "POST", at("/candidates/guest"), envelope,
            200},
        {"but removes none", guest.idToken, "DELETE", at("/candidates/guest"), {}, 401},
        {"nor its answer", guest.idToken, "DELETE", at("/answer"), {}, 401},
        {"nor takes the record over", guest.idToken, "PUT", at("/hostUid"), text(guest.uid), 401},
        {"nor clears the handshake", guest.idToken, "PATCH", at(""),
            R"({"offer":null,"answer":null,"candidates":null})", 401},
        {"nor deletes the record", guest.idToken, "DELETE", at(""), {}, 401},
        {"guest writes need a record", guest.idToken, "PUT", "/sessions/S2/guestUid.json" + ns,
            text(guest.uid), 401},
        {"guest candidates too", guest.idToken, "POST", "/sessions/S2/candidates/guest.json" + ns,
            envelope, 401},
        {"nothing outside the sessions", host.idToken, "PUT", "/notes.json" + ns, "1", 401},
        {"the host pushes candidates", host.idToken, "POST", at("/candidates/host"), envelope, 200},
        {"the host keeps its record", host.idToken, "PUT", at("/hostUid"), text(guest.uid), 401},
        {"the host clears the handshake", host.idToken, "PATCH", at(""),
            R"({"offer":null,"answer":null,"candidates":null,"status":"connected"})", 200},
        {"the host deletes the record", host.idToken, "DELETE", at(""), {}, 200},
    };
    for (const auto &c : cases) {
        const QJsonValue before = backend.read(databaseNamespace, "/");
        const auto [status, body] = send(c.method, c.target, c.token, c.body);
        EXPECT_EQ(status, c.status) << c.what;
        if (c.status == 401) {
            EXPECT_EQ(body, QJsonValue(QJsonObject {{"error", "Permission denied"}})) << c.what;
            EXPECT_EQ(backend.read(databaseNamespace, "/"), before) << c.what << ": changed";
        }
    }
    EXPECT_EQ(backend.read(databaseNamespace, "/"), QJsonValue::Null);
}

} // namespace
