/*
 * Tests the short-lived TURN credentials that the backend hands out, first through the functions
 * that build them and then over HTTP. The function tests fix the time and secret, so user name and
 * signature can be compared with known values. The HTTP tests start the backend with a secret file
 * and a relay host, sign a user up and recompute the signature from the user name in the answer.
 */
#include "dev_turn_credentials.h"
#include "devbackend_process.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace firebasetest;

namespace {

TEST(DevTurnCredentials, AreCoturnsRestFormUnderTheSharedSecret)
{
    const DevTurnRelay relay {"s3cret", {"turn:relay.example.com:3478?transport=udp"}};
    const QJsonObject answer = turnCredentials(relay, "alice", 1700000000, 86400);
    const QJsonObject server = answer["iceServers"].toArray().at(0).toObject();
    // The user name is the expiry time and the user's id: 1700000000 + 86400 = 1700086400. The
    // credential signs this whole text, so neither part can be changed without the secret.
    EXPECT_EQ(server["username"], QJsonValue("1700086400:alice"));
    // openssl dgst -sha1 -hmac s3cret -binary <<< "1700086400:alice" (no newline) | base64
    EXPECT_EQ(server["credential"], QJsonValue("HJX9NGbtRaRZwG08W3vgUw+HX98="));
    EXPECT_EQ(server["urls"], QJsonArray {"turn:relay.example.com:3478?transport=udp"});
    EXPECT_EQ(answer["ttl"], QJsonValue(86400));

    // With no relay the list is empty rather than left out.
    EXPECT_EQ(turnCredentials({}, "alice", 1700000000, 60)["iceServers"], QJsonArray());
}

TEST(DevTurnCredentials, RelayUrlsAreCheckedAndABareHostOffersThePortsFirewallsLeaveOpen)
{
    // The bare host becomes three URLs, port 3478 over UDP and TCP and port 443 over TCP. The
    // entry that already has port and transport passes unchanged, and the input order is kept.
    const auto bare = turnRelayUrls({"turn:relay.example.com", "turn:10.0.0.1:3478?transport=tcp"});
    ASSERT_TRUE(std::holds_alternative<QStringList>(bare));
    EXPECT_EQ(std::get<QStringList>(bare),
        QStringList({"turn:relay.example.com:3478?transport=udp",
            "turn:relay.example.com:3478?transport=tcp", "turn:relay.example.com:443?transport=tcp",
            "turn:10.0.0.1:3478?transport=tcp"}));
    for (const char *wrong :
        {"turns:relay.example.com:5349", "stun:relay.example.com", "relay.example.com"}) {
        // The result holds either the list of URLs or an error text, which starts with the
        // option's name.
        const auto refused = turnRelayUrls({wrong});
        ASSERT_TRUE(std::holds_alternative<QString>(refused)) << wrong;
        EXPECT_TRUE(std::get<QString>(refused).startsWith("--turn-url")) << wrong;
    }
}

class DevBackendWithRelay : public DevBackendProcess
{
protected:
    QStringList arguments() const override
    {
        // SetUp calls this before it starts the process. The file is closed, and its content
        // written out, when the function returns, so the backend finds it complete.
        QFile file(secretFolder.filePath("secret"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("s3cret\n");
        return {"--port", "0", "--turn-secret", file.fileName(), "--turn-url",
            "turn:relay.example.com"};
    }

    User signUp()
    {
        const Answer answer
            = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
                R"({"returnSecureToken":true})");
        // ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(answer.status, 200);
        return User {answer.body["localId"].toString(), answer.body["idToken"].toString()};
    }

    QTemporaryDir secretFolder;
};

TEST_F(DevBackendWithRelay, HandsSignedInUsersCredentialsForTheTimeAskedAtMostADay)
{
    EXPECT_EQ(send("GET", "/turnCredentials").status, 401);
    EXPECT_EQ(send("GET", "/turnCredentials?auth=forged").status, 401);

    const User user = signUp();
    // 600 is granted as asked, 999999 is cut to 86400, and leaving ttl out gives the same 86400.
    const struct
    {
        QString query;
        qint64 validSeconds;
    } cases[] = {{"", 86400}, {"&ttl=600", 600}, {"&ttl=999999", 86400}};
    for (const auto &c : cases) {
        // The backend reads the clock somewhere between these two readings, so for ttl=600 the
        // expiry lies from before + 600 to after + 600.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const Answer answer = send("GET", "/turnCredentials?auth=" + user.idToken + c.query);
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        ASSERT_EQ(answer.status, 200) << c.query.toStdString();
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        const QJsonObject server = answer.body["iceServers"][0].toObject();
        // The bare host given in arguments() expands to three URLs.
        EXPECT_EQ(server["urls"].toArray().size(), 3);
        const QString username = server["username"].toString();
        EXPECT_EQ(username.section(u':', 1), user.uid);
        const qint64 expiry = username.section(u':', 0, 0).toLongLong();
        EXPECT_GE(expiry, before + c.validSeconds);
        EXPECT_LE(expiry, after + c.validSeconds);
        // The secret file's line ending is not part of the secret.
        EXPECT_EQ(server["credential"].toString().toLatin1(),
            QMessageAuthenticationCode::hash(username.toUtf8(), "s3cret", QCryptographicHash::Sha1)
                .toBase64());
    }
    // Zero is refused, not raised to some minimum, unlike a value that is too large.
    EXPECT_EQ(send("GET", "/turnCredentials?auth=" + user.idToken + "&ttl=0").status, 400);
    EXPECT_EQ(send("POST", "/turnCredentials?auth=" + user.idToken, "{}").status, 405);
}

TEST_F(DevBackendProcess, WithoutARelayTheCredentialsListIsEmpty)
{
    const Answer signUp = send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k",
        R"({"returnSecureToken":true})");
    const Answer answer = send("GET", "/turnCredentials?auth=" + signUp.body["idToken"].toString());
    EXPECT_EQ(answer.status, 200);
    // A missing field would read as undefined and not equal an empty array, so the field has to be
    // there.
    EXPECT_EQ(answer.body["iceServers"], QJsonArray());
}

} // namespace
